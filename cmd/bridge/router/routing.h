// Backend routing as the rest of the server reaches it: the router of a
// virtual region, the cache routers, the client of one backend and the
// health check of an unreachable backend. NewRouting builds the process's
// own over the configuration facade; unavailableRouting answers before one
// is installed.
//
// Thread safety: any thread.
#pragma once

#include <memory>
#include <string>

#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/router/backend_base.h"
#include "cmd/middleware_layer.h"
#include "cmd/object_layer.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/conf/records.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::bridge::router {

// A composite router's bucket and object operations fail with it when the
// per-upstream results end before one per upstream has arrived.
inline const Error errInvalidNumberOfBackends = errors::New("invalid number of backends");

class Routing {
 public:
  virtual ~Routing() = default;
  // An empty name is the default virtual region. Restricted regions are not
  // found by name.
  virtual Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionName(const Context& ctx,
                                                                                const std::string& name) = 0;
  // A region in any state; the cache regions give the cache routers.
  virtual Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionID(const Context& ctx,
                                                                              const std::string& id) = 0;
  virtual Result<std::shared_ptr<BackendRouter>> NewWriteBackCacheBackendRouter(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<BackendRouter>> NewReadCacheBackendRouter(const Context& ctx) = 0;
  // upstreamRegion may be empty.
  virtual Result<std::shared_ptr<cmd::ObjectLayer>> newBackendClient(const Context& ctx, const conf::Backend& b,
                                                                     const std::string& upstreamRegion) = 0;
  virtual void runBackendHealthCheck(const Context& ctx, const conf::Backend& b) = 0;
  // The router of the region where instance lies: a coded instance's
  // composite region, the write-back cache for an instance in either cache
  // region, else the simple router of its region. Only the instance
  // decides. REQUIRES: instance.VirtualRegion loaded.
  virtual Result<std::shared_ptr<BackendRouter>> routerForSegment(const Context& ctx,
                                                                  const objectregistry::SegmentInstance& instance) = 0;
  // Ends the health checks and waits for them.
  virtual void Shutdown() = 0;
};

// "backend routing is not available" for every router and client.
std::shared_ptr<Routing> unavailableRouting();

// Routing over env's facade, secrets storages and hub.
std::shared_ptr<Routing> NewRouting(Environment env);

// The last layer of the read path: reads through the router of the region
// where the active segment instance lies, whatever region the bucket has
// now. Only GetObjectNInfo is served; the other operations answer
// NotImplemented.
std::shared_ptr<cmd::MiddlewareLayer> NewSegmentLookupBackend(std::shared_ptr<Routing> routing);

}  // namespace vorerero::bridge::router
