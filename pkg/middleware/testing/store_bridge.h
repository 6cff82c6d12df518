// A facade for chain tests over the configuration store: buckets and the
// cache regions as the store made them, backends and other regions from the
// routing fixture; and the chain fixture over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/bridge/router/testing/routing_fixture.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/middleware/testing/chain_fixture.h"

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

// The store over the test's migrated database, an unrestricted region
// "home" for the test's buckets, and routing over the facade.
class StoreChainTest : public ChainFixture<storeBridge> {
 protected:
  void SetUp() override {
    ChainFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    facade_->store = std::make_shared<conf::PostgresStorage>(db_, db_.XPG());
    ASSERT_NO_FATAL_FAILURE(addRegion(UUID::NewRandom(), "home"));
  }

  // An active, unrestricted simple region row.
  void addRegion(const UUID& id, const std::string& name) {
    auto inserted = db_.Exec(ctx_,
                             "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, "
                             "performance_profile, discard_data_shards, is_default) "
                             "VALUES ($1, $2, 'active', false, 1, 0, '', false, false)",
                             id, name);
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }

  // A new active bucket in the region "home", made by the store as bucket
  // creation makes it: its cache-region upstream buckets come with it.
  conf::VirtualBucket bucket(const std::string& name, const std::string& versioning = "Disabled",
                             bool caching = false) {
    auto made = facade_->store->AddVirtualBucket(ctx_, name, "home");
    EXPECT_TRUE(made) << made.error().Message();
    if (versioning != conf::kVersioningDisabled) {
      EXPECT_FALSE(facade_->store->SetVirtualBucketVersioning(ctx_, name, versioning));
    }
    EXPECT_FALSE(facade_->store->SetVirtualBucketCaching(ctx_, name, caching));
    EXPECT_FALSE(facade_->store->ActivateVirtualBucket(ctx_, name));
    auto vb = facade_->GetBucket(ctx_, name);
    EXPECT_TRUE(vb) << vb.error().Message();
    return vb.value_or(conf::VirtualBucket{});
  }

  // The registry middleware over the write-back cache router.
  std::shared_ptr<cmd::MiddlewareLayer> writes() {
    auto router = routing_->NewWriteBackCacheBackendRouter(ctx_);
    EXPECT_TRUE(router) << router.error().Message();
    return std::make_shared<registryMiddleware>(NewRouterLayer(*router), *reg_, routes_.env_.bridge);
  }
};

}  // namespace vorerero::middleware::testing
