// A facade for chain tests: the routing fixture's, with the write-back and
// read cache regions of the migrated database and the test's buckets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/bridge/router/testing/routing_fixture.h"
#include "pkg/conf/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"

namespace vorerero::middleware::testing {

inline const UUID kRCUpstream = *UUID::Parse("01334995-83e9-45a0-bdff-79817c8e57e5");

inline conf::VirtualRegion cacheRegion(const UUID& id, const UUID& upstream, const std::string& name) {
  auto ur = std::make_shared<conf::UpstreamRegion>();
  ur->ID = upstream;
  ur->Name = name;
  ur->BackendID = UUID::NewRandom();
  conf::VirtualRegion r;
  r.ID = id;
  r.Name = name;
  r.Restricted = true;
  r.DataShards = 1;
  r.UpstreamRegions = {ur};
  return r;
}

class cacheBridge : public bridge::router::testing::fakeBridge {
 public:
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context&) override { return wbc; }
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context&) override { return rc; }
  Result<conf::VirtualBucket> GetBucket(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = buckets.find(name);
    if (it == buckets.end()) return Unexpected(conf::ErrVirtualBucketNotFound);
    return it->second;
  }

  // Adds upstream buckets in both cache regions to vb and knows it by name.
  conf::VirtualBucket add(conf::VirtualBucket vb) {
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

  conf::VirtualRegion wbc =
      cacheRegion(objectregistry::testing::kWBCRegion, objectregistry::testing::kWBCUpstream, "#WBC");
  conf::VirtualRegion rc = cacheRegion(objectregistry::testing::kRCRegion, kRCUpstream, "#RC");
  std::map<std::string, conf::VirtualBucket> buckets;  // guarded by mu
};

}  // namespace vorerero::middleware::testing
