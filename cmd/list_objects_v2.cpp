/*
 * Converts a version-1 listing page to version 2 and picks the marker to read it with.
 */
#include "cmd/list_objects_v2.h"

#include <algorithm>
#include <utility>

namespace vorerero::cmd {

// The result refers to one of the arguments, so it must not outlive them.
const std::string& ListObjectsV2Marker(const std::string& continuationToken, const std::string& startAfter) {
  return continuationToken.empty() ? startAfter : continuationToken;
}

ListObjectsV2Info ListObjectsV2FromV1(ListObjectsInfo page, const std::string& continuationToken) {
  ListObjectsV2Info out;
  out.IsTruncated = page.IsTruncated;
  out.ContinuationToken = continuationToken;
  if (page.IsTruncated) {
    out.NextContinuationToken = std::move(page.NextMarker);
    if (out.NextContinuationToken.empty()) {
      if (!page.Objects.empty()) out.NextContinuationToken = page.Objects.back().Name;
      // Objects and prefixes are separate lists, so the later name wins: "a" and "p/" give "p/".
      if (!page.Prefixes.empty()) out.NextContinuationToken = std::max(out.NextContinuationToken, page.Prefixes.back());
    }
  }
  out.Objects = std::move(page.Objects);
  out.Prefixes = std::move(page.Prefixes);
  return out;
}

}  // namespace vorerero::cmd
