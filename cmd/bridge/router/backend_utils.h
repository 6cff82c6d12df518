// MutableListObjectsInfo: merges version-1 listing pages of one or more
// backends into one page. Each name is listed once and remembers the
// backends that reported it; the result is sorted and cut to the number of
// entries asked for.
//
// Thread safety: none; one listing builds it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/object_info.h"

namespace vorerero::bridge::router {

class MutableListObjectsInfo {
 public:
  // A truncated page makes the result truncated and its marker the result's
  // (the last truncated page decides); the page's own backend maps are not
  // read. The object first added under a name is kept.
  void AddListObjectsInfo(const std::string& backendID, const cmd::ListObjectsInfo& page);
  // The merged page, objects and prefixes in byte order. When there are
  // more than maxKeys entries, the greatest go (a prefix before an object of
  // the same name), the page is truncated and NextMarker is the greatest
  // name kept (empty when nothing is kept). The backend maps cover every
  // name added, trimmed ones included.
  cmd::ListObjectsInfo ToListObjectsInfo(int64_t maxKeys);

 private:
  cmd::ListObjectsInfo info_;
  std::map<std::string, std::vector<std::string>> objectSet_;
  std::map<std::string, std::vector<std::string>> prefixSet_;
};

}  // namespace vorerero::bridge::router
