// Backend routing as the configuration facade uses it: the router of a
// virtual region (to create and delete a bucket's upstream buckets), the
// client of one backend and the health check of an unreachable backend.
// The routers and backend clients arrive with the routing subsystem;
// unavailableRouting answers until then.
#pragma once

#include <memory>
#include <string>

#include "cmd/object_layer.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/conf/records.h"

namespace vorerero::bridge::router {

class BackendRouter {
 public:
  virtual ~BackendRouter() = default;
  virtual Error MakeBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual Error DeleteBucket(const Context& ctx, const std::string& bucket) = 0;
};

// Thread safety: any thread.
class Routing {
 public:
  virtual ~Routing() = default;
  virtual Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionName(const Context& ctx,
                                                                                const std::string& name) = 0;
  virtual Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionID(const Context& ctx,
                                                                              const std::string& id) = 0;
  // upstreamRegion may be empty.
  virtual Result<std::shared_ptr<cmd::ObjectLayer>> newBackendClient(const Context& ctx, const conf::Backend& b,
                                                                     const std::string& upstreamRegion) = 0;
  virtual void runBackendHealthCheck(const Context& ctx, const conf::Backend& b) = 0;
};

// "backend routing is not available" for every router and client.
std::shared_ptr<Routing> unavailableRouting();

}  // namespace vorerero::bridge::router
