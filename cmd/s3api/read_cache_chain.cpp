// The read-cache layer of the object read chain.
#include "cmd/bridge/router/backend_cache.h"
#include "cmd/logger/logger.h"
#include "cmd/s3api/conventions.h"
#include "pkg/middleware/read_cache_middleware.h"
#include "pkg/middleware/router_layer.h"

namespace vorerero::cmd {

std::shared_ptr<MiddlewareLayer> withReadCacheMiddleware(const Context& ctx, const s3Services& s,
                                                         const conf::VirtualBucket& vb,
                                                         std::shared_ptr<MiddlewareLayer> next) {
  // The switch and the bucket's flag first: a read that cannot use the read
  // cache looks nothing of it up.
  if (!s.readCacheEnabled || !s.readCacheEnabled() || !vb.Caching) return next;
  std::shared_ptr<objectregistry::PgRegistry> registry = s.registry ? s.registry() : nullptr;
  std::shared_ptr<bridge::Bridge> facade = s.bridge ? s.bridge() : nullptr;
  if (!registry || !facade) return next;
  // One look-up of the region serves both the router and the layer; a
  // missing region shows in the log on every read that wanted it.
  Result<conf::VirtualRegion> region = facade->GetReadCacheVirtualRegion(ctx);
  if (!region) {
    logger::LogIf(ctx, region.error());
    return next;
  }
  Result<std::shared_ptr<bridge::router::BackendRouter>> router = bridge::router::newCacheBackendRouter(*region, "RC");
  if (!router) {
    logger::LogIf(ctx, router.error());
    return next;
  }
  return std::make_shared<middleware::readCacheMiddleware>(std::move(next), middleware::NewRouterLayer(*router),
                                                           std::move(*region), middleware::registrySegments(*registry));
}

}  // namespace vorerero::cmd
