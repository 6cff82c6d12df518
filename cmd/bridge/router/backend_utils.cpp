/*
 * Collects listing pages through AddListObjectsInfo, then ToListObjectsInfo sorts, trims and hands
 * over the result. The two maps serve both as the duplicate check while adding and as the record
 * of reporting backends afterwards.
 */
#include "cmd/bridge/router/backend_utils.h"

#include <algorithm>

namespace vorerero::bridge::router {

void MutableListObjectsInfo::AddListObjectsInfo(const std::string& backendID, const cmd::ListObjectsInfo& page) {
  // An untruncated page changes neither flag nor marker, so it cannot undo an earlier truncated
  // one.
  if (page.IsTruncated) {
    info_.IsTruncated = true;
    info_.NextMarker = page.NextMarker;
  }
  for (const cmd::ObjectInfo& oi : page.Objects) {
    auto [it, added] = objectSet_.try_emplace(oi.Name);
    it->second.push_back(backendID);
    if (added) info_.Objects.push_back(oi);
  }
  for (const std::string& prefix : page.Prefixes) {
    auto [it, added] = prefixSet_.try_emplace(prefix);
    it->second.push_back(backendID);
    if (added) info_.Prefixes.push_back(prefix);
  }
}

cmd::ListObjectsInfo MutableListObjectsInfo::ToListObjectsInfo(int64_t maxKeys) {
  cmd::ListObjectsInfo out = std::move(info_);
  // Together with clearing the maps below, this leaves the object empty and ready for another
  // listing.
  info_ = {};
  std::sort(out.Objects.begin(), out.Objects.end(),
            [](const cmd::ObjectInfo& a, const cmd::ObjectInfo& b) { return a.Name < b.Name; });
  std::sort(out.Prefixes.begin(), out.Prefixes.end());

  size_t objects = out.Objects.size();
  size_t prefixes = out.Prefixes.size();
  // A negative maxKeys counts as 0. Objects a, c and prefix b/ with maxKeys 2 give excess 1: c is
  // greater than b/, so c goes and the marker becomes b/.
  const int64_t excess = static_cast<int64_t>(objects + prefixes) - std::max<int64_t>(maxKeys, 0);
  if (excess >= 1) {
    for (int64_t i = 0; i < excess; ++i) {
      if (objects == 0) {
        --prefixes;
      } else if (prefixes == 0) {
        --objects;
      } else if (out.Objects[objects - 1].Name > out.Prefixes[prefixes - 1]) {
        --objects;
      } else {
        --prefixes;
      }
    }
    out.Objects.resize(objects);
    out.Prefixes.resize(prefixes);
    out.IsTruncated = true;
    if (objects > 0 && prefixes > 0) {
      const std::string& lastObject = out.Objects.back().Name;
      out.NextMarker = lastObject > out.Prefixes.back() ? lastObject : out.Prefixes.back();
    } else if (objects > 0) {
      out.NextMarker = out.Objects.back().Name;
    } else if (prefixes > 0) {
      out.NextMarker = out.Prefixes.back();
    } else {
      out.NextMarker.clear();
    }
  }
  out.ObjectBackends = std::move(objectSet_);
  out.PrefixBackends = std::move(prefixSet_);
  objectSet_.clear();
  prefixSet_.clear();
  return out;
}

}  // namespace vorerero::bridge::router
