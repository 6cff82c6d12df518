// A facade for chain tests over the configuration store: buckets and the
// cache regions as the store made them, backends and other regions from the
// routing fixture.
#pragma once

#include <memory>
#include <string>

#include "cmd/bridge/router/testing/routing_fixture.h"
#include "pkg/conf/postgres_storage.h"

namespace vorerero::middleware::testing {

class storeBridge : public bridge::router::testing::fakeBridge {
 public:
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context& ctx) override {
    return store->WriteBackCacheVirtualRegion(ctx);
  }
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context& ctx) override {
    return store->ReadCacheVirtualRegion(ctx);
  }
  Result<conf::VirtualBucket> GetBucket(const Context& ctx, const std::string& name) override {
    return store->VirtualBucket(ctx, name, {std::string(conf::kStateActive)});
  }
  std::shared_ptr<conf::Storage> store;
};

}  // namespace vorerero::middleware::testing
