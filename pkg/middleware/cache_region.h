// Whether a virtual region is one of the two cache regions.
#pragma once

#include "pkg/conf/records.h"

namespace vorerero::middleware {

// Restricted and named "#RC" (read cache) or "#WBC" (write-back cache).
inline bool isCacheRegion(const conf::VirtualRegion& r) {
  return r.Restricted && (r.Name == conf::kWriteBackCacheRegionName || r.Name == conf::kReadCacheRegionName);
}

}  // namespace vorerero::middleware
