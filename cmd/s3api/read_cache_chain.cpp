// The read-cache layer of the object read chain.
#include "cmd/logger/logger.h"
#include "cmd/s3api/conventions.h"
#include "pkg/middleware/read_cache_middleware.h"
#include "pkg/middleware/router_layer.h"

namespace vorerero::cmd {

std::shared_ptr<MiddlewareLayer> withReadCacheMiddleware(const Context& ctx, const s3Services& s,
                                                         const conf::VirtualBucket& vb,
                                                         std::shared_ptr<MiddlewareLayer> next) {
  // Looked up before the switch and the bucket's flag, so that a missing
  // read-cache region shows in the log on every read.
  Result<std::shared_ptr<bridge::router::BackendRouter>> router = s.routing->NewReadCacheBackendRouter(ctx);
  if (!router) {
    logger::LogIf(ctx, router.error());
    return next;
  }
  std::shared_ptr<bridge::Bridge> facade = s.bridge ? s.bridge() : nullptr;
  if (!facade) return next;
  Result<conf::VirtualRegion> region = facade->GetReadCacheVirtualRegion(ctx);
  if (!region) {
    logger::LogIf(ctx, region.error());
    return next;
  }
  std::shared_ptr<objectregistry::PgRegistry> registry = s.registry ? s.registry() : nullptr;
  if (!s.readCacheEnabled || !s.readCacheEnabled() || !vb.Caching || !registry) return next;
  return std::make_shared<middleware::readCacheMiddleware>(std::move(next), middleware::NewRouterLayer(*router),
                                                           std::move(*region), middleware::registrySegments(*registry));
}

}  // namespace vorerero::cmd
