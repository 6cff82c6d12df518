/*
 * Turns a virtual region or a stored segment instance into the router that serves it. Lookups by
 * name resolve to an ID and continue on the ID path, where the region's current settings choose
 * between a cache, a simple and a composite router. routerForSegment instead goes by how the
 * instance itself was stored, so data stays readable after its region's settings change. The
 * facade is fetched anew for each lookup, while the clients and the health checker live as long as
 * the routing object. A second implementation refuses every router and client.
 */
#include "cmd/bridge/router/routing.h"

#include "cmd/bridge/router/backend_cache.h"
#include "cmd/bridge/router/backend_composite.h"
#include "cmd/bridge/router/backend_health.h"
#include "cmd/bridge/router/backend_simple.h"
#include "cmd/errors/object_api_errors.h"

namespace vorerero::bridge::router {

namespace {

const Error errNoRouting = errors::New("backend routing is not available");
const Error errNoBridge = errors::New("configuration facade not installed");
const Error errInstanceRegionMissing = errors::New("segment instance read without its virtual region");

// Lets callers hold a Routing that is never null before a real one exists. It keeps no state, and
// the health check and Shutdown are empty because nothing was ever started.
class unavailable final : public Routing {
 public:
  Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionName(const Context&, const std::string&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionID(const Context&, const std::string&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<BackendRouter>> NewWriteBackCacheBackendRouter(const Context&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<BackendRouter>> NewReadCacheBackendRouter(const Context&) override {
    return Unexpected(errNoRouting);
  }
  Result<std::shared_ptr<cmd::ObjectLayer>> newBackendClient(const Context&, const conf::Backend&,
                                                             const std::string&) override {
    return Unexpected(errNoRouting);
  }
  void runBackendHealthCheck(const Context&, const conf::Backend&) override {}
  Result<std::shared_ptr<BackendRouter>> routerForSegment(const Context&,
                                                          const objectregistry::SegmentInstance&) override {
    return Unexpected(errNoRouting);
  }
  void Shutdown() override {}
};

// Both conditions are needed: an unrestricted region that happens to bear a cache's name is an
// ordinary region.
bool isCacheRegion(const conf::VirtualRegion& r) {
  return r.Restricted && (r.Name == conf::kWriteBackCacheRegionName || r.Name == conf::kReadCacheRegionName);
}

class routing final : public Routing {
 public:
  explicit routing(Environment env) : clients_(std::move(env)), health_(clients_) {}

  Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionName(const Context& ctx,
                                                                        const std::string& name) override {
    VORERERO_TRY(auto b, bridge());
    VORERERO_TRY(conf::VirtualRegion region,
                 name.empty() ? b->DefaultVirtualRegion(ctx) : b->GetVirtualRegionByName(ctx, name));
    // The region is read a second time by ID, which keeps the choice of router in one place. If it
    // vanishes in between, the error of the second lookup is returned.
    return NewBackendRouterFromRegionID(ctx, region.ID.String());
  }

  Result<std::shared_ptr<BackendRouter>> NewBackendRouterFromRegionID(const Context& ctx,
                                                                      const std::string& id) override {
    VORERERO_TRY(auto b, bridge());
    VORERERO_TRY(conf::VirtualRegion region, b->GetVirtualRegionByID(ctx, id));
    // The cache checks come before the dispersal check, so a cache region never gets a simple or
    // composite router here. The cache methods fetch their region from the facade again and do not
    // use the record read above.
    if (region.Restricted && region.Name == conf::kWriteBackCacheRegionName) {
      return NewWriteBackCacheBackendRouter(ctx);
    }
    if (region.Restricted && region.Name == conf::kReadCacheRegionName) return NewReadCacheBackendRouter(ctx);
    // Every method other than singleton goes to the composite router, including a region with zero
    // data shards, whose writes are refused there.
    if (region.DispersalMethod() == conf::kDispersalSingleton) return simple(ctx, region);
    return composite(ctx, region);
  }

  Result<std::shared_ptr<BackendRouter>> NewWriteBackCacheBackendRouter(const Context& ctx) override {
    VORERERO_TRY(auto b, bridge());
    VORERERO_TRY(conf::VirtualRegion region, b->GetWriteBackCacheVirtualRegion(ctx));
    // Unlike the simple and composite routers, a cache router is not handed clients_.
    return newCacheBackendRouter(region, "WBC");
  }
  Result<std::shared_ptr<BackendRouter>> NewReadCacheBackendRouter(const Context& ctx) override {
    VORERERO_TRY(auto b, bridge());
    VORERERO_TRY(conf::VirtualRegion region, b->GetReadCacheVirtualRegion(ctx));
    return newCacheBackendRouter(region, "RC");
  }

  Result<std::shared_ptr<cmd::ObjectLayer>> newBackendClient(const Context& ctx, const conf::Backend& b,
                                                             const std::string& upstreamRegion) override {
    return clients_.newBackendClient(ctx, b, upstreamRegion);
  }

  void runBackendHealthCheck(const Context& ctx, const conf::Backend& b) override {
    health_.runBackendHealthCheck(ctx, b);
  }

  Result<std::shared_ptr<BackendRouter>> routerForSegment(const Context& ctx,
                                                          const objectregistry::SegmentInstance& instance) override {
    // Tested before VirtualRegion is looked at, because this path needs only the ID. A coded
    // instance gets the composite router even if its region is singleton by now.
    if (instance.Config.Dispersal != objectregistry::DispersalMethod::None) {
      VORERERO_TRY(auto b, bridge());
      VORERERO_TRY(conf::VirtualRegion region, b->GetVirtualRegionByID(ctx, instance.VirtualRegionID.String()));
      return composite(ctx, region);
    }
    // isCacheRegion dereferences the record, so a missing one must be turned into an error first.
    if (!instance.VirtualRegion) return Unexpected(errInstanceRegionMissing);
    // Both caches lie on the same cluster, and the cache router reads by the
    // shard's stored key.
    if (isCacheRegion(*instance.VirtualRegion)) return NewWriteBackCacheBackendRouter(ctx);
    VORERERO_TRY(auto b, bridge());
    // The loaded record served only for the cache check; the router is built from the facade's
    // current one. It is a simple router even if the region now asks for dispersal, since this
    // instance was stored without any.
    VORERERO_TRY(conf::VirtualRegion region, b->GetVirtualRegionByID(ctx, instance.VirtualRegionID.String()));
    return simple(ctx, region);
  }

  void Shutdown() override { health_.Shutdown(); }

 private:
  Result<std::shared_ptr<Bridge>> bridge() const {
    // Covers both an environment without a facade function and a function that returns null;
    // either gives errNoBridge.
    std::shared_ptr<Bridge> b = clients_.env().bridge ? clients_.env().bridge() : nullptr;
    if (!b) return Unexpected(errNoBridge);
    return b;
  }

  Result<std::shared_ptr<BackendRouter>> simple(const Context& ctx, const conf::VirtualRegion& region) {
    VORERERO_TRY(auto router, newSimpleBackendRouter(ctx, clients_, region));
    return std::shared_ptr<BackendRouter>(std::move(router));
  }

  Result<std::shared_ptr<BackendRouter>> composite(const Context& ctx, const conf::VirtualRegion& region) {
    VORERERO_TRY(auto router, newCompositeBackendRouter(ctx, clients_, region));
    return std::shared_ptr<BackendRouter>(std::move(router));
  }

  // Must stay declared before health_, which is constructed from it. Members are destroyed in
  // reverse order, so the checker also goes before the clients.
  backendClients clients_;
  healthChecker health_;
};

}  // namespace

std::shared_ptr<Routing> unavailableRouting() { return std::make_shared<unavailable>(); }

// The routing constructor asks for no facade, so a missing one shows up as errNoBridge at the
// first region lookup.
std::shared_ptr<Routing> NewRouting(Environment env) { return std::make_shared<routing>(std::move(env)); }

}  // namespace vorerero::bridge::router
