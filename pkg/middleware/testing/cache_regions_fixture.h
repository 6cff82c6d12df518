// What tests of the object-layer chain share: the two cache regions as the
// migrations create them, a facade that knows them and the test's buckets,
// buckets with an upstream bucket in each cache region, and a fixture with
// the real registry, our own cache nodes and routing over that facade.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "cmd/bridge/router/testing/routing_fixture.h"
#include "pkg/conf/errors.h"
#include "pkg/middleware/testing/chain_fixture.h"
#include "pkg/objectregistry/registry_test_fixture.h"

namespace vorerero::middleware::testing {

using objectregistry::testing::kRCRegion;
using objectregistry::testing::kWBCRegion;
using objectregistry::testing::kWBCUpstream;

inline const UUID& kRCUpstream = bridge::router::testing::kRCUpstreamID;

using bridge::router::testing::cacheRegion;

// The routing fixture's facade with the cache regions and the buckets. The
// read-cache region can be made to go missing.
class cacheRegionsBridge : public bridge::router::testing::fakeBridge {
 public:
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context&) override { return wbc; }
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context&) override {
    std::lock_guard lock(mu);
    ++readCacheRegionLookups;
    if (!readCacheRegionFound) return Unexpected(errors::New("read cache region not found"));
    return rc;
  }
  Result<conf::VirtualBucket> GetBucket(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = buckets.find(name);
    if (it == buckets.end()) return Unexpected(conf::ErrVirtualBucketNotFound);
    return it->second;
  }

  // vb with an upstream bucket in each cache region, known from now on.
  conf::VirtualBucket addWithCacheUpstreams(conf::VirtualBucket vb) {
    for (const conf::VirtualRegion* r : {&wbc, &rc}) {
      auto ub = std::make_shared<conf::UpstreamBucket>();
      ub->Name = vb.Name + "-cache";
      ub->VirtualRegionID = r->ID;
      ub->UpstreamRegionID = r->UpstreamRegions.front()->ID;
      vb.UpstreamBuckets.push_back(ub);
    }
    std::lock_guard lock(mu);
    buckets[vb.Name] = vb;
    return vb;
  }

  const conf::VirtualRegion wbc = cacheRegion(kWBCRegion, kWBCUpstream, "#WBC");
  const conf::VirtualRegion rc = cacheRegion(kRCRegion, kRCUpstream, "#RC");
  std::map<std::string, conf::VirtualBucket> buckets;  // guarded by mu
  bool readCacheRegionFound = true;                    // guarded by mu
  int readCacheRegionLookups = 0;                      // guarded by mu
};

class CacheChainTest : public ChainFixture<cacheRegionsBridge> {
 protected:
  // A registered bucket with upstream buckets in both cache regions.
  conf::VirtualBucket bucket(const std::string& name, const std::string& versioning, bool caching = false) {
    conf::VirtualBucket vb = NewBucket(name, versioning);
    vb.Caching = caching;
    return facade_->addWithCacheUpstreams(std::move(vb));
  }
};

}  // namespace vorerero::middleware::testing
