// Read-cache statistics, counted in the server's metrics.
#pragma once

#include <cstdint>

#include "cmd/metrics/bridge_metrics.h"

namespace vorerero::middleware {

inline void RecordCacheHit(int64_t bytes) { cmd::RecordCacheHit(bytes); }
inline void RecordCacheMiss(int64_t bytes) { cmd::RecordCacheMiss(bytes); }

}  // namespace vorerero::middleware
