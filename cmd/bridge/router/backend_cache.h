// The routers of the two cache regions, "#WBC" and "#RC": simple routers
// whose one upstream is the cache cluster as an object layer. Both reach
// the same cluster; the region supplies the backend id and the names of
// upstream buckets and metric labels.
#pragma once

#include <memory>
#include <string>

#include "cmd/bridge/router/backend_base.h"
#include "pkg/conf/records.h"

namespace vorerero::bridge::router {

// provider: "WBC" or "RC". Fails with the region's single-upstream check,
// or when the process has no cache cluster client yet.
Result<std::shared_ptr<BackendRouter>> newCacheBackendRouter(const conf::VirtualRegion& region,
                                                             const std::string& provider);

}  // namespace vorerero::bridge::router
