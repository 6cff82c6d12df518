// What tests of the object-layer chain over the cache share: the cache
// regions as the migrations create them, a facade that knows them, and
// routing over our cache nodes (as the write-back cache) and the routing
// fixture's filesystem backends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/wbc/process_client.h"
#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::middleware::testing {

inline const UUID& kRCUpstream = bridge::router::testing::kRCUpstreamID;

using bridge::router::testing::cacheRegion;

// The routing fixture's facade with the two cache regions.
class cacheBridge : public bridge::router::testing::fakeBridge {
 public:
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context&) override { return wbc; }
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context&) override { return rc; }

  // Gives vb an upstream bucket named name in each cache region.
  void addCacheBuckets(conf::VirtualBucket& vb, const std::string& name) const {
    for (const conf::VirtualRegion* r : {&wbc, &rc}) {
      auto ub = std::make_shared<conf::UpstreamBucket>();
      ub->Name = name;
      ub->VirtualRegionID = r->ID;
      ub->UpstreamRegionID = r->UpstreamRegions.front()->ID;
      vb.UpstreamBuckets.push_back(ub);
    }
  }

  conf::VirtualRegion wbc =
      cacheRegion(objectregistry::testing::kWBCRegion, objectregistry::testing::kWBCUpstream, "#WBC");
  conf::VirtualRegion rc = cacheRegion(objectregistry::testing::kRCRegion, kRCUpstream, "#RC");
};

// Cache nodes installed as the process's cache client, and routing over
// facade. Start in SetUp, Stop in TearDown.
struct cacheRouting {
  void Start(std::shared_ptr<cacheBridge> facade) {
    cluster = tarnel::cache::testing::StartCluster(2, 1);
    ASSERT_TRUE(cluster.client);
    wbc::ProcessClient.store(cluster.client);
    routes.bridge_ = facade;
    routes.env_.bridge = [b = std::move(facade)] { return std::shared_ptr<bridge::Bridge>(b); };
    routing = bridge::router::NewRouting(routes.env_);
  }
  void Stop() {
    if (routing) routing->Shutdown();
    wbc::ProcessClient.store(nullptr);
  }

  tarnel::cache::testing::Cluster cluster;
  bridge::router::testing::routingEnv routes;
  std::shared_ptr<bridge::router::Routing> routing;
};

}  // namespace vorerero::middleware::testing
