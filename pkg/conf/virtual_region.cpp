/*
 * Sorts virtual regions by their shard counts, checks their records, builds new ones from text
 * entries and filters lists of them. The dispersal worked out from the two counts steers the rest:
 * whether a region has one upstream region to hand out, which fields Validate accepts and which
 * filter takes it. The backend lookup goes through the upstream lookup and fails when that one
 * does. All of it works on records in memory; related records such as backends must be loaded
 * beforehand.
 */
#include "pkg/conf/virtual_region.h"

#include "kolvi/pkg/kolvi/profile.h"
#include "pkg/conf/backend.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/upstream_bucket.h"
#include "pkg/conf/upstream_region.h"

namespace vorerero::conf {

namespace {

// Two entries name the same upstream region: by id when both have one,
// else by their names and their loaded backends' names.
bool sameUpstreamRegion(const UpstreamRegion& a, const UpstreamRegion& b) {
  if (!a.ID.IsNil() && !b.ID.IsNil()) return a.ID == b.ID;
  // Entries whose backends are not loaded count as different, so one region given once by id and
  // once by name shows up as a duplicate only after both are resolved.
  return a.Backend && b.Backend && a.Name == b.Name && a.Backend->Name == b.Backend->Name;
}

}  // namespace

Dispersal VirtualRegion::DispersalMethod() const {
  if (DataShards == 1 && ParityShards == 0) return kDispersalSingleton;
  if (DataShards == 1 && ParityShards > 0) return kDispersalReplication;
  // Takes zero and negative data counts, and also 1 data shard with negative parity, which neither
  // test above matches. From 2 data shards on, the parity count plays no part.
  if (DataShards < 2) return kDispersalInvalid;
  return kDispersalErasure;
}

bool VirtualRegion::IsSimple() const { return DispersalMethod() == kDispersalSingleton; }

bool VirtualRegion::IsComposite() const {
  Dispersal d = DispersalMethod();
  return d == kDispersalReplication || d == kDispersalErasure;
}

bool VirtualRegion::IsReadCacheRegion() const { return Restricted && Name == kReadCacheRegionName; }
bool VirtualRegion::IsWriteBackCacheRegion() const { return Restricted && Name == kWriteBackCacheRegionName; }
bool VirtualRegion::IsCacheRegion() const { return IsReadCacheRegion() || IsWriteBackCacheRegion(); }

Result<UpstreamRegion> VirtualRegion::Upstream() const {
  if (!IsSimple()) return Unexpected(ErrVirtualRegionNotSimple);
  if (UpstreamRegions.empty()) return Unexpected(ErrUpstreamRegionMissing);
  // The shard counts and the list are separate fields, so a simple region can still carry a list
  // of the wrong length.
  if (UpstreamRegions.size() > 1) return Unexpected(ErrTooManyUpstreamRegions);
  return *UpstreamRegions.front();
}

Result<conf::Backend> VirtualRegion::Backend() const {
  VORERERO_TRY(auto upstream, Upstream());
  if (upstream.BackendID.IsNil() || !upstream.Backend) return Unexpected(ErrBackendMissing);
  return *upstream.Backend;
}

Result<bool> VirtualRegion::IsRemovable() const {
  if (!IsSimple()) return true;
  auto backend = Backend();
  if (!backend) return Unexpected(errors::Errorf("virtual region misconfigured: {}", backend.error()));
  return backend->TopologyUserDefined();
}

Error VirtualRegion::Validate(bool full) const {
  if (detail::isBlank(Name)) return ErrVirtualRegionNameInvalid;
  Dispersal d = DispersalMethod();
  if (d == kDispersalInvalid) return ErrVirtualRegionDispersalInvalid;
  // The performance profile and the discard flag belong to erasure coding: the profile is checked
  // for that dispersal alone, and the flag is refused for the others.
  if (d == kDispersalErasure) {
    if (!kolvi::ToProfile(PerformanceProfile)) return ErrPerformanceProfileInvalid;
  } else if (DiscardDataShards) {
    return ErrDiscardDataShardsInvalid;
  }
  // 4 data and 2 parity shards need 6 entries. A simple region adds up to 1, so callers may use
  // front() once this has passed.
  if (DataShards + ParityShards != static_cast<int64_t>(UpstreamRegions.size())) return ErrUpstreamRegionsShardMismatch;
  if (full) {
    for (const auto& ur : UpstreamRegions) {
      if (Error err = ur->Validate(false)) return errors::Errorf("upstream region {} is not valid: {}", ur->Name, err);
    }
  }
  if (!detail::isRecordState(State)) return ErrVirtualRegionStateInvalid;
  for (size_t i = 0; i < UpstreamRegions.size(); ++i) {
    for (size_t j = 0; j < UpstreamRegions.size(); ++j) {
      if (i != j && sameUpstreamRegion(*UpstreamRegions[i], *UpstreamRegions[j])) {
        return errors::Errorf("upstream region {} invalid: {}", UpstreamRegions[i]->Name, ErrUpstreamRegionNotUnique);
      }
    }
  }
  return {};
}

Result<VirtualRegion> NewVirtualRegion(std::string name, int64_t data_shards, bool discard_data_shards,
                                       std::string performance_profile, const std::vector<std::string>& upstreams) {
  std::vector<std::shared_ptr<UpstreamRegion>> regions;
  for (const std::string& entry : upstreams) {
    auto region = std::make_shared<UpstreamRegion>();
    size_t colon = entry.find(':');
    // Exactly one colon makes the two-part form. An entry with two or more goes to the other
    // branch, where the whole text must parse as an id.
    if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      auto id = UUID::Parse(std::string_view(entry).substr(0, colon));
      if (!id) return Unexpected(ErrUpstreamRegionInvalid);
      // "<backend id>:<upstream name>": the store finds the region by both.
      region->BackendID = *id;
      region->Name = entry.substr(colon + 1);
    } else {
      VORERERO_TRY(auto id, UUID::Parse(entry));
      region->ID = id;
    }
    regions.push_back(std::move(region));
  }
  if (regions.empty()) return Unexpected(ErrUpstreamRegionMissing);
  if (data_shards < 1) return Unexpected(ErrDataShardsInvalid);
  // 6 entries with 4 data shards leave 2 for parity; 3 entries with 1 data shard leave 2, which is
  // replication. 4 entries with 4 data shards leave none and are refused.
  int64_t parity = static_cast<int64_t>(regions.size()) - data_shards;
  if (parity < 0 || (data_shards >= 2 && parity == 0)) return Unexpected(ErrParityShardsInvalid);
  if (data_shards == 1 && discard_data_shards) return Unexpected(ErrDiscardDataShardsInvalid);

  // The name and the profile are taken over unchecked; Validate tests them.
  VirtualRegion vr;
  vr.Name = std::move(name);
  vr.DataShards = data_shards;
  vr.ParityShards = parity;
  vr.PerformanceProfile = std::move(performance_profile);
  vr.DiscardDataShards = discard_data_shards;
  vr.UpstreamRegions = std::move(regions);
  auto back = detail::backReference(vr);
  for (const auto& ur : vr.UpstreamRegions) ur->VirtualRegions.push_back(back);
  return vr;
}

std::vector<std::shared_ptr<VirtualRegion>> SimpleVirtualRegions(
    const std::vector<std::shared_ptr<VirtualRegion>>& regions) {
  std::vector<std::shared_ptr<VirtualRegion>> out;
  for (const auto& vr : regions) {
    if (vr->IsSimple()) out.push_back(vr);
  }
  return out;
}

std::vector<std::shared_ptr<VirtualRegion>> CompositeVirtualRegions(
    const std::vector<std::shared_ptr<VirtualRegion>>& regions) {
  std::vector<std::shared_ptr<VirtualRegion>> out;
  for (const auto& vr : regions) {
    if (!vr->IsSimple()) out.push_back(vr);
  }
  return out;
}

Result<std::vector<std::shared_ptr<VirtualRegion>>> VirtualRegionsByBackend(
    const std::vector<std::shared_ptr<VirtualRegion>>& regions, const UUID& backend_id) {
  std::vector<std::shared_ptr<VirtualRegion>> out;
  for (const auto& vr : regions) {
    // Skipped before asking for the backend, which would fail for a composite region and end the
    // whole call.
    if (!vr->IsSimple()) continue;
    VORERERO_TRY(auto backend, vr->Backend());
    if (backend.ID == backend_id) out.push_back(vr);
  }
  return out;
}

}  // namespace vorerero::conf
