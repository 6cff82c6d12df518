// Backends: add, activate, retire, remove and the reads.
#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/load.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/conf/rows.h"
#include "pkg/conf/state_filter.h"

namespace vorerero::conf {

namespace {

using detail::List;
using detail::Querier;

// The backend, its upstream regions and their virtual regions as objects of
// their own, so that an attempt works on a copy and the caller's record
// changes only once the change has committed.
conf::Backend copyBackend(const conf::Backend& b) {
  // This copies only the pointers, so out still shares its regions with b until the loop below
  // replaces them one by one.
  conf::Backend out = b;
  for (auto& ur : out.UpstreamRegions) {
    ur = std::make_shared<UpstreamRegion>(*ur);
    // Only the region itself is duplicated; the entries in its own lists remain shared with the
    // caller's record.
    for (auto& vr : ur->VirtualRegions) vr = std::make_shared<VirtualRegion>(*vr);
  }
  return out;
}

// Writes what the add filled in (ids, states, times, the default flag) into
// the caller's record, which has the same shape as the saved copy.
void applySaved(const conf::Backend& saved, conf::Backend& target) {
  // Called only after the change has succeeded. Records are paired by position, which works
  // because copyBackend keeps the order and length of both lists.
  target.ID = saved.ID;
  target.State = saved.State;
  target.CreatedAt = saved.CreatedAt;
  for (size_t i = 0; i < saved.UpstreamRegions.size(); ++i) {
    const UpstreamRegion& su = *saved.UpstreamRegions[i];
    UpstreamRegion& tu = *target.UpstreamRegions[i];
    tu.ID = su.ID;
    tu.BackendID = su.BackendID;
    tu.CreatedAt = su.CreatedAt;
    for (size_t j = 0; j < su.VirtualRegions.size(); ++j) {
      const VirtualRegion& sv = *su.VirtualRegions[j];
      VirtualRegion& tv = *tu.VirtualRegions[j];
      tv.ID = sv.ID;
      tv.State = sv.State;
      tv.CreatedAt = sv.CreatedAt;
      tv.Default = sv.Default;
      // The region's own entry for this upstream region (a back reference
      // in a record from NewBackend) learns its id too.
      for (const auto& back : tv.UpstreamRegions) {
        // Entries are matched by name, which Validate has shown to be unique among the backend's
        // upstream regions.
        if (back->Name != tu.Name) continue;
        back->ID = tu.ID;
        back->BackendID = tu.BackendID;
        back->CreatedAt = tu.CreatedAt;
      }
    }
  }
}

// When no virtual region is the default (whatever its state), the
// backend's default virtual region becomes it. Returns the region made
// default, or null.
Result<std::shared_ptr<VirtualRegion>> provideDefaultRegion(Querier& q, const conf::Backend& backend) {
  // A retired region that still has the flag counts here, so a new default is chosen only when no
  // row has it, for instance after RemoveBackend deleted the one that did.
  VORERERO_TRY(auto defaults, q.Count("SELECT count(*) FROM virtual_regions WHERE is_default"));
  if (defaults > 0) return std::shared_ptr<VirtualRegion>();
  auto vr = backend.DefaultVirtualRegion();
  if (!vr) return Unexpected(vr.error());
  // The flag is set on a copy, so a change that does not commit leaves the record in memory as it
  // was. AddBackend sets it there itself after success.
  VirtualRegion row = **vr;
  row.Default = true;
  VORERERO_RETURN_IF_ERROR(detail::updateVirtualRegion(q, row));
  return *vr;
}

// Writes the state of the backend and its virtual regions in the caller's transaction, so that
// they cannot differ afterwards; Validate refuses a backend where they do. The record b keeps its
// old state. A backend without virtual regions gives an empty array, which matches no row.
Error setStates(Querier& q, const conf::Backend& b, std::string_view state) {
  std::vector<UUID> regions;
  for (const auto& ur : b.UpstreamRegions) {
    for (const auto& vr : ur->VirtualRegions) regions.push_back(vr->ID);
  }
  VORERERO_RETURN_IF_ERROR(q.Exec("UPDATE virtual_regions SET state = $1 WHERE id = ANY($2::uuid[])", state, regions));
  return q.Exec("UPDATE backends SET state = $1 WHERE id = $2", state, b.ID);
}

}  // namespace

// Saves a new backend in three stages: check the caller's record, prepare a copy with ids, times
// and states, then write the copy's rows in one transaction. The caller's record is filled in only
// at the end, so a failed add leaves it unsaved and it can be passed again.
Error PostgresStorage::AddBackend(const Context& ctx, conf::Backend& backend) {
  if (Error err = backend.Validate(true)) {
    // This error means the name is blank, so the message leaves it out.
    if (errors::Is(err, ErrBackendNameInvalid)) return errors::Errorf("backend is not valid: {}", err);
    return errors::Errorf("backend {} is not valid: {}", backend.Name, err);
  }
  for (const auto& ur : backend.UpstreamRegions) {
    // Full validation has already required exactly one simple virtual region, so a second one must
    // be composite. Past this loop each upstream region has exactly one virtual region.
    if (ur->VirtualRegions.size() > 1) {
      return errors::Errorf("upstream region {} has one or more composite virtual regions: {}", ur->Name,
                            ErrUpstreamRegionInvalid);
    }
  }
  // A nil id marks a record that was never saved. As applySaved fills the ids in, adding the same
  // record a second time stops here.
  if (!backend.ID.IsNil()) return errors::Errorf("backend {} invalid: {}", backend.Name, ErrBackendAlreadySaved);
  for (const auto& ur : backend.UpstreamRegions) {
    if (!ur->ID.IsNil()) {
      return errors::Errorf("upstream region {} invalid: {}", ur->Name, ErrBackendUpstreamRegionAlreadySaved);
    }
  }
  for (const auto& ur : backend.UpstreamRegions) {
    for (const auto& vr : ur->VirtualRegions) {
      if (!vr->ID.IsNil()) {
        return errors::Errorf("virtual region {} invalid: {}", vr->Name, ErrBackendVirtualRegionAlreadySaved);
      }
    }
  }

  // Ids and times are assigned once, so every attempt writes the same rows.
  conf::Backend saved = copyBackend(backend);
  detail::TimeSource clock;
  saved.CreatedAt = clock.Next();
  // The backend and its virtual regions start in the same state and leave it together through
  // setStates.
  saved.State = kStateEmbryonic;
  saved.ID = UUID::NewRandom();
  std::vector<std::shared_ptr<VirtualRegion>> regions;
  std::vector<RegionLink> links;
  for (const auto& ur : saved.UpstreamRegions) {
    ur->BackendID = saved.ID;
    ur->CreatedAt = clock.Next();
    ur->ID = UUID::NewRandom();
    for (const auto& vr : ur->VirtualRegions) {
      vr->CreatedAt = clock.Next();
      vr->State = kStateEmbryonic;
      vr->ID = UUID::NewRandom();
      // regions shares its pointers with saved, so a change made through either shows in both.
      regions.push_back(vr);
      // One link joins each upstream region to its virtual region: two upstream regions give two
      // virtual regions and two links. Both ids must be assigned before this line.
      links.push_back(RegionLink{UUID::NewRandom(), ur->ID, nullptr, vr->ID, nullptr, clock.Next()});
    }
  }

  std::shared_ptr<VirtualRegion> made_default;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // The body may run again after a failed attempt; a region chosen in an attempt that was rolled
    // back must not be flagged later.
    made_default.reset();
    VORERERO_TRY(
        auto names,
        q.Count("SELECT count(*) FROM backends WHERE name = $1 AND state IN ('embryonic', 'active')", saved.Name));
    // Only embryonic and active backends hold a name or an endpoint; a retired one leaves both
    // free for reuse.
    if (names > 0) return ErrBackendNameInUse;
    VORERERO_TRY(auto endpoints,
                 q.Count("SELECT count(*) FROM backends WHERE endpoint = $1 AND state IN ('embryonic', 'active')",
                         saved.Endpoint));
    if (endpoints > 0) return ErrBackendEndpointInUse;
    // This looks for clashes with saved backends only. The new rows are not inserted yet, and
    // Validate has already refused equal names within the backend.
    for (const auto& vr : regions) {
      VORERERO_TRY(auto used,
                   q.Count("SELECT count(*) FROM virtual_regions WHERE name = $1 AND state IN ('embryonic', 'active')",
                           vr->Name));
      if (used > 0) return errors::Errorf("virtual region {} invalid: {}", vr->Name, ErrBackendVirtualRegionNameInUse);
    }
    // Parents go in before the rows that name them: upstream regions carry the backend's id, and
    // links carry the ids of both kinds of region, so they come last.
    VORERERO_RETURN_IF_ERROR(detail::insertBackend(q, saved));
    for (const auto& ur : saved.UpstreamRegions) {
      VORERERO_RETURN_IF_ERROR(detail::insertUpstreamRegion(q, *ur));
    }
    for (const auto& vr : regions) {
      VORERERO_RETURN_IF_ERROR(detail::insertVirtualRegion(q, *vr));
    }
    for (const auto& link : links) {
      VORERERO_RETURN_IF_ERROR(detail::insertRegionLink(q, link));
    }
    // Runs after the inserts because it updates a virtual region's row, which must exist by then.
    VORERERO_TRY(auto def, provideDefaultRegion(q, saved));
    made_default = def;
    return {};
  });
  if (err) return err;
  // made_default points into saved, so the flag has to be set before applySaved copies it to the
  // caller's record.
  if (made_default) made_default->Default = true;
  applySaved(saved, backend);
  return {};
}

Error PostgresStorage::ActivateBackend(const Context& ctx, const std::string& name) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{name};
    VORERERO_TRY(auto backend, detail::firstOf(detail::loadBackends(q, "b.name = $1", params), ErrBackendNotFound));
    const conf::Backend& b = *backend;
    // Only an embryonic backend can be activated, so a second call for the same backend fails
    // here, as does a call for a retired one.
    if (b.State != kStateEmbryonic) {
      return errors::Errorf("backend {} cannot be activated from the {} state: {}", b.Name, b.State,
                            ErrBackendStateTransitionInvalid);
    }
    // Holds a row lock on one gateway until the transaction ends, so another transaction that
    // locks the same row waits. With no gateways there is nothing to lock and the activation goes
    // on.
    if (auto lock = q.Query("SELECT id FROM gateways LIMIT 1 FOR UPDATE"); !lock) return lock.error();
    VORERERO_RETURN_IF_ERROR(setStates(q, b, kStateActive));
    auto def = provideDefaultRegion(q, b);
    return def ? Error() : def.error();
  });
}

// Retires a backend once no live virtual bucket depends on it. An embryonic backend may be retired
// without ever being active. Rows and links stay in place; RemoveBackend deletes them later.
Error PostgresStorage::RetireBackend(const Context& ctx, const UUID& id) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{id};
    VORERERO_TRY(auto backend,
                 detail::firstOf(detail::loadBackends(q, "b.id = $1", params, {true, true}), ErrBackendNotFound));
    const conf::Backend& b = *backend;
    // The check is not full, so an upstream region without virtual regions does not prevent
    // retirement.
    if (Error err = b.Validate(false)) return errors::Errorf("backend {} is not valid: {}", b.Name, err);
    if (b.State != kStateActive && b.State != kStateEmbryonic) {
      return errors::Errorf("backend {} cannot be retired from the {} state: {}", b.Name, b.State,
                            ErrBackendStateTransitionInvalid);
    }
    bool holds_default = false;
    // A separate pass, so a composite region anywhere in the backend is reported before any bucket
    // problem.
    for (const auto& ur : b.UpstreamRegions) {
      if (ur->VirtualRegions.size() > 1) return ErrCompositeVirtualRegionFound;
    }
    for (const auto& ur : b.UpstreamRegions) {
      for (const auto& vr : ur->VirtualRegions) {
        holds_default = holds_default || vr->Default;
        // Upstream buckets may remain as long as their virtual buckets are retired. RemoveBackend
        // is stricter and wants none left.
        for (const auto& ub : vr->UpstreamBuckets) {
          if (!ub->VirtualBucket) {
            return errors::Errorf("upstream bucket {} invalid: {}", ub->ID.String(), ErrVirtualBucketMissing);
          }
          if (ub->VirtualBucket->State != kStateRetired) return ErrVirtualRegionInUse;
        }
      }
    }
    // Restricted backends are not counted. With a count of 2, a backend holding the default region
    // is refused; with 1 it passes.
    auto active = q.Count("SELECT count(*) FROM backends WHERE NOT restricted AND state = 'active'");
    if (!active) return detail::selectFailed(active.error());
    // The last active backend may take the default region with it.
    if (*active > 1 && holds_default) return ErrVirtualRegionIsDefault;
    return setStates(q, b, kStateRetired);
  });
}

// Deletes a retired backend and everything below it in one transaction, so a failure part way
// leaves all rows in place. A restricted backend is filtered out by the query and reported as not
// found.
Error PostgresStorage::RemoveBackend(const Context& ctx, const UUID& id) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{id};
    VORERERO_TRY(auto backend,
                 detail::firstOf(detail::loadBackends(q, "b.id = $1 AND NOT b.restricted", params, {true, false}),
                                 ErrBackendNotFound));
    const conf::Backend& b = *backend;
    if (b.State != kStateRetired) {
      return errors::Errorf("backend {} cannot transition from {} to deleted: {}", b.Name, b.State,
                            ErrBackendStateTransitionInvalid);
    }
    std::vector<UUID> upstreams;
    std::vector<UUID> regions;
    for (const auto& ur : b.UpstreamRegions) {
      upstreams.push_back(ur->ID);
      for (const auto& vr : ur->VirtualRegions) {
        // One remaining upstream bucket in any region is enough to refuse, whatever the state of
        // its virtual bucket. The ids are collected in the same pass, so no delete starts before
        // every region has been checked.
        if (!vr->UpstreamBuckets.empty()) return ErrVirtualRegionInUse;
        regions.push_back(vr->ID);
      }
    }
    // In the order the foreign keys allow: links point at both regions.
    VORERERO_RETURN_IF_ERROR(q.Exec("DELETE FROM region_links WHERE upstream_region_id = ANY($1::uuid[])", upstreams));
    VORERERO_RETURN_IF_ERROR(q.Exec("DELETE FROM virtual_regions WHERE id = ANY($1::uuid[])", regions));
    VORERERO_RETURN_IF_ERROR(q.Exec("DELETE FROM upstream_regions WHERE id = ANY($1::uuid[])", upstreams));
    // Goes last, since the upstream regions deleted just above carry this backend's id.
    return q.Exec("DELETE FROM backends WHERE id = $1", b.ID);
  });
}

// Loads the unrestricted backends in every state and filters by state in memory, keeping the order
// in which they were loaded.
Result<std::vector<std::shared_ptr<conf::Backend>>> PostgresStorage::Backends(const Context& ctx,
                                                                              const States& states) {
  auto q = Querier::ConfigReads(ctx, db_);
  auto backends = detail::loadBackends(q, "NOT b.restricted", {});
  if (!backends) return Unexpected(detail::selectFailed(backends.error()));
  std::vector<std::shared_ptr<conf::Backend>> out;
  for (auto& b : *backends) {
    if (detail::stateIn(b->State, states)) out.push_back(std::move(b));
  }
  return out;
}

// Unlike the list and the lookup by name, this does not filter on restricted, so a restricted
// backend can be read by its id.
Result<conf::Backend> PostgresStorage::Backend(const Context& ctx, const UUID& id) {
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 1> params{id};
  return detail::readOne(detail::loadBackends(q, "b.id = $1", params), ErrBackendNotFound);
}

// A restricted backend's name gives ErrBackendNotFound, the same answer as a name that does not
// exist.
Result<conf::Backend> PostgresStorage::BackendByName(const Context& ctx, const std::string& name) {
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 1> params{name};
  return detail::readOne(detail::loadBackends(q, "b.name = $1 AND NOT b.restricted", params), ErrBackendNotFound);
}

}  // namespace vorerero::conf
