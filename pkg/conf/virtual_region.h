// VirtualRegion: the placement target a virtual bucket names. A simple
// region stands on one upstream region; a composite one spreads each object
// over several, by replication (1 data shard) or erasure coding (2 or more).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::conf {

struct VirtualRegion {
  UUID ID;
  std::string Name;
  std::string State;
  bool Restricted = false;  // the system regions "#WBC" and "#RC"
  int64_t DataShards = 0;
  int64_t ParityShards = 0;
  std::string PerformanceProfile;
  bool DiscardDataShards = false;
  // One per shard, in shard order.
  std::vector<std::shared_ptr<UpstreamRegion>> UpstreamRegions;
  std::vector<std::shared_ptr<UpstreamBucket>> UpstreamBuckets;
  bool Default = false;
  Time CreatedAt{};

  Dispersal DispersalMethod() const;
  bool IsSimple() const;
  bool IsComposite() const;
  bool IsReadCacheRegion() const;
  bool IsWriteBackCacheRegion() const;
  bool IsCacheRegion() const;
  // A copy of the only upstream region of a simple region.
  Result<UpstreamRegion> Upstream() const;
  // A copy of the loaded backend of that upstream region.
  Result<conf::Backend> Backend() const;
  // Whether the topology allows removal: composite regions always, simple
  // ones when their backend's topology is user-defined.
  Result<bool> IsRemovable() const;
  // nil when the record is sound; with full set the upstream regions must
  // have names too.
  Error Validate(bool full) const;
};

// A new region over the given upstream entries ("<uuid>" or
// "<uuid>:<name>"); the parity count is the entries left after the data
// shards. Each upstream region lists the new region back.
Result<VirtualRegion> NewVirtualRegion(std::string name, int64_t data_shards, bool discard_data_shards,
                                       std::string performance_profile, const std::vector<std::string>& upstreams);

// The simple regions of regions, in order (never absent).
std::vector<std::shared_ptr<VirtualRegion>> SimpleVirtualRegions(
    const std::vector<std::shared_ptr<VirtualRegion>>& regions);
// Every region that is not simple (invalid ones included), in order.
std::vector<std::shared_ptr<VirtualRegion>> CompositeVirtualRegions(
    const std::vector<std::shared_ptr<VirtualRegion>>& regions);
// The simple regions whose backend has backend_id; the first region whose
// backend is not loaded fails the call.
Result<std::vector<std::shared_ptr<VirtualRegion>>> VirtualRegionsByBackend(
    const std::vector<std::shared_ptr<VirtualRegion>>& regions, const UUID& backend_id);

}  // namespace vorerero::conf
