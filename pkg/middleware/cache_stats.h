// Read-cache statistics. Stand-ins that record nothing until the metrics
// registry exists; the read-cache layer already calls them.
#pragma once

#include <cstdint>

namespace vorerero::middleware {

inline void RecordCacheHit(int64_t /*bytes*/) {}
inline void RecordCacheMiss(int64_t /*bytes*/) {}

}  // namespace vorerero::middleware
