// Virtual buckets: creation, the switches of encryption, caching and
// versioning, activation, retirement, removal, the move to another region
// and the lookups.
#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/load.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/conf/provider/provider.h"
#include "pkg/conf/rows.h"
#include "pkg/conf/state_filter.h"

namespace vorerero::conf {

namespace {

using detail::List;
using detail::Querier;

// The live bucket of a name ("embryonic" or "active"; the unique index
// makes it one), without its relations.
Result<std::shared_ptr<conf::VirtualBucket>> liveBucket(Querier& q, const std::string& name) {
  // The three switch setters and RetireVirtualBucket find their bucket here, so a retired bucket
  // answers ErrVirtualBucketNotFound just like a name that never existed. Those callers read only
  // the bucket's own columns, which is why the relations are left out.
  std::array<pdb::Param, 1> params{name};
  return detail::firstOf(
      detail::loadVirtualBuckets(q, "vb.name = $1 AND vb.state IN ('embryonic', 'active')", params, {.related = false}),
      ErrVirtualBucketNotFound);
}

// Checks the new upstream bucket names against the buckets already on the
// backends of the last region (a system region): Swift names are per
// upstream region, other providers' per backend.
Error checkUpstreamNames(Querier& q, const conf::VirtualBucket& vb, const VirtualRegion& last) {
  // The first name found in use ends the check. Neither count filters by state, so the upstream
  // bucket of a retired virtual bucket keeps its name taken until its row is deleted.
  for (const auto& ub : vb.UpstreamBuckets) {
    for (const auto& ur : last.UpstreamRegions) {
      // Both the protocol test and the per-backend count need the backend record. That is why
      // AddVirtualBucket loads the system regions with their backends, while the client's region
      // is loaded without them.
      if (!ur->Backend) continue;
      Result<int64_t> n =
          ur->Backend->HasProtocol({provider::kProtocolSwiftV1, provider::kProtocolSwiftV2})
              ? q.Count("SELECT count(*) FROM upstream_buckets WHERE upstream_region_id = $1 AND name = $2",
                        ub->UpstreamRegionID, ub->Name)
              : q.Count(
                    "SELECT count(*) FROM upstream_buckets ub JOIN upstream_regions ur "
                    "ON ur.id = ub.upstream_region_id WHERE ur.backend_id = $1 AND ub.name = $2",
                    ur->Backend->ID, ub->Name);
      if (!n) return detail::selectFailed(n.error());
      if (*n > 0) return errors::Errorf("virtual bucket {} invalid: {}", vb.Name, ErrUpstreamBucketNameInUse);
    }
  }
  return {};
}

// All upstream buckets of vb in one statement; their creation times are
// the database's.
Error insertUpstreamBuckets(Querier& q, conf::VirtualBucket& vb) {
  // Parallel arrays: index i in each of them describes the same bucket, and unnest turns that
  // index back into one row. Each pass of the loop must therefore push to all six, since
  // PostgreSQL fills a shorter array up with nulls.
  std::vector<UUID> ids, buckets, regions, upstreams;
  std::vector<std::string> names, states;
  for (const auto& ub : vb.UpstreamBuckets) {
    ids.push_back(ub->ID);
    names.push_back(ub->Name);
    states.push_back(ub->State);
    buckets.push_back(ub->VirtualBucketID);
    regions.push_back(ub->VirtualRegionID);
    upstreams.push_back(ub->UpstreamRegionID);
  }
  // SELECT * hands the arrays over by position, so the column list, the casts and the arguments
  // must stay in the same order.
  VORERERO_TRY(
      auto rows,
      q.Query(
          "INSERT INTO upstream_buckets (id, name, state, virtual_bucket_id, virtual_region_id, upstream_region_id) "
          "SELECT * FROM unnest($1::uuid[], $2::text[], $3::text[], $4::uuid[], $5::uuid[], $6::uuid[]) "
          "RETURNING created_at",
          ids, names, states, buckets, regions, upstreams));
  // Returned times are paired with the buckets by position. The double bound keeps the index
  // inside both lists, whatever number of rows comes back.
  for (int i = 0; i < rows.size() && i < static_cast<int>(vb.UpstreamBuckets.size()); ++i) {
    VORERERO_TRY(auto t, rows[i].Get<Time>(0));
    vb.UpstreamBuckets[static_cast<size_t>(i)]->CreatedAt = t;
  }
  return {};
}

}  // namespace

// Resolves the region, drafts an upstream bucket for each upstream region of that region and of
// the system regions, runs the checks, and only then writes. All of it happens within one change,
// so a refusal leaves neither a bucket row nor upstream rows behind. The bucket starts out
// embryonic and becomes active through ActivateVirtualBucket.
Result<conf::VirtualBucket> PostgresStorage::AddVirtualBucket(const Context& ctx, const std::string& name,
                                                              const std::string& region_name) {
  conf::VirtualBucket vb;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // The draft lives outside the lambda because it is also the result. Starting from a fresh
    // value keeps upstream buckets drafted by any earlier run of the lambda from being added to
    // twice.
    vb = conf::VirtualBucket{};
    vb.Name = name;
    vb.Versioning = kVersioningDisabled;
    vb.VirtualRegion = std::make_shared<VirtualRegion>();
    vb.VirtualRegion->Name = region_name;

    // The name comes from the client: only a region that can take buckets
    // (active, not a system region) is found.
    std::array<pdb::Param, 1> params{region_name};
    auto region =
        detail::firstOf(detail::loadVirtualRegions(q, "vr.name = $1 AND vr.state = 'active' AND NOT vr.restricted",
                                                   params, {.upstream_regions = true}),
                        ErrVirtualRegionNotFound);
    if (!region) {
      // A database failure is reported as a failed select. Only a region that really was not found
      // gets the message naming both the region and the bucket.
      if (region.error() != ErrVirtualRegionNotFound) return detail::selectFailed(region.error());
      return errors::Errorf("virtual region {} referenced by bucket {} invalid: {}", region_name, name,
                            ErrVirtualRegionNotFound);
    }
    vb.VirtualRegionID = (*region)->ID;
    vb.VirtualRegion = *region;
    auto system = detail::loadVirtualRegions(q, "vr.name IN ('#RC', '#WBC') AND vr.restricted", {},
                                             {.upstream_regions = true, .backends = true});
    if (!system) return detail::selectFailed(system.error());
    if (system->empty()) return ErrVirtualRegionNotFound;

    // The client's region goes first and the system regions follow, so back() below is a system
    // region loaded with its backends. With one upstream region in each of A, #RC and #WBC, the
    // loop drafts three upstream buckets.
    List<VirtualRegion> placement{*region};
    placement.insert(placement.end(), system->begin(), system->end());
    for (const auto& vr : placement) {
      for (const auto& ur : vr->UpstreamRegions) {
        auto ub = std::make_shared<UpstreamBucket>();
        // Drawn inside the loop, so each upstream bucket gets a name of its own, even though all
        // of them start from the same bucket name.
        ub->Name = detail::generateBucketName(name);
        ub->State = kStateActive;
        ub->VirtualRegionID = vr->ID;
        ub->VirtualRegion = vr;
        ub->UpstreamRegionID = ur->ID;
        ub->UpstreamRegion = ur;
        vb.UpstreamBuckets.push_back(std::move(ub));
      }
    }
    // Validation comes before the remaining queries and before any id is set. An invalid bucket
    // name is left out of the message, while other broken rules are reported with the name.
    if (Error e = vb.Validate()) {
      if (errors::Is(e, ErrVirtualBucketNameInvalid)) return errors::Errorf("virtual bucket is not valid: {}", e);
      return errors::Errorf("virtual bucket {} is not valid: {}", name, e);
    }
    // Only live buckets hold a name, so one that belongs to retired buckets alone can be used
    // again. The name counts across all regions: "taken" in A also blocks "taken" in B.
    VORERERO_TRY(
        auto live,
        q.Count("SELECT count(*) FROM virtual_buckets WHERE name = $1 AND state IN ('embryonic', 'active')", name));
    if (live > 0) return ErrVirtualBucketNameInUse;
    VORERERO_RETURN_IF_ERROR(checkUpstreamNames(q, vb, *placement.back()));

    // Identity and state are filled in only once the checks have passed. This creation time is
    // taken here and written with the row, unlike those of the upstream buckets, which
    // insertUpstreamBuckets reads back.
    vb.CreatedAt = detail::now();
    vb.State = kStateEmbryonic;
    vb.ID = UUID::NewRandom();
    for (const auto& ub : vb.UpstreamBuckets) {
      ub->ID = UUID::NewRandom();
      // The upstream buckets were drafted before the bucket had an id. Without this link their
      // rows would not be found by the queries that select on virtual_bucket_id.
      ub->VirtualBucketID = vb.ID;
    }
    VORERERO_RETURN_IF_ERROR(q.Exec(
        "INSERT INTO virtual_buckets (id, name, state, virtual_region_id, versioning, caching, "
        "encryption_enabled, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        vb.ID, vb.Name, vb.State, vb.VirtualRegionID, vb.Versioning, vb.Caching, vb.EncryptionEnabled, vb.CreatedAt));
    return insertUpstreamBuckets(q, vb);
  });
  if (err) return Unexpected(err);
  return vb;
}

// Keeps the bucket's flag and its key periods in step. Enabling inserts a period for the default
// provider's active key, and disabling closes the open one. Old periods stay as rows, so on, off,
// on leaves two rows with one still open.
Error PostgresStorage::SetVirtualBucketEncryption(const Context& ctx, const std::string& name, bool enabled) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    VORERERO_TRY(auto vb, liveBucket(q, name));
    // Asking for the present setting changes nothing. Without this return, enabling twice would
    // open a second period next to the first.
    if (vb->EncryptionEnabled == enabled) return {};
    Time at = detail::now();
    if (enabled) {
      auto provider =
          detail::firstOf(detail::loadKMSProviders(q, "kp.is_default", {}, true), ErrDefaultKMSProviderNotFound);
      if (!provider) {
        if (provider.error() != ErrDefaultKMSProviderNotFound) return detail::selectFailed(provider.error());
        return errors::Errorf("virtual bucket encryption cannot be enabled: {}", ErrDefaultKMSProviderNotFound);
      }
      // Built ahead because two cases share it: the provider names no active key, or it names one
      // whose row is not found.
      Error no_key =
          errors::Errorf("virtual bucket encryption cannot be enabled: {}", ErrDefaultKMSProviderNoActiveKey);
      if (!(*provider)->ActiveKeyID) return no_key;
      std::array<pdb::Param, 1> params{*(*provider)->ActiveKeyID};
      VORERERO_TRY(auto key, detail::firstOf(detail::loadEncryptionKeys(q, "ek.id = $1", params, true), no_key));
      VORERERO_RETURN_IF_ERROR(
          q.Exec("INSERT INTO virtual_bucket_used_keys (virtual_bucket_id, encryption_key_id, activated_at) "
                 "VALUES ($1, $2, $3) ON CONFLICT (virtual_bucket_id, activated_at) DO NOTHING",
                 vb->ID, key->ID, at));
      return q.Exec("UPDATE virtual_buckets SET encryption_enabled = true WHERE id = $1", vb->ID);
    }
    // The bucket row before its periods: a rotation or a change of default
    // locks the encrypted buckets' rows first and then closes their periods.
    VORERERO_RETURN_IF_ERROR(q.Exec("UPDATE virtual_buckets SET encryption_enabled = false WHERE id = $1", vb->ID));
    // Only the open period gets an end time. Without the NULL condition, periods closed earlier
    // would have their end overwritten.
    return q.Exec(
        "UPDATE virtual_bucket_used_keys SET deactivated_at = $1 WHERE virtual_bucket_id = $2 AND deactivated_at IS "
        "NULL",
        at, vb->ID);
  });
}

Error PostgresStorage::SetVirtualBucketCaching(const Context& ctx, const std::string& name, bool caching) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    VORERERO_TRY(auto vb, liveBucket(q, name));
    if (vb->Caching == caching) return {};
    return q.Exec("UPDATE virtual_buckets SET caching = $1 WHERE id = $2", caching, vb->ID);
  });
}

Error PostgresStorage::SetVirtualBucketVersioning(const Context& ctx, const std::string& name,
                                                  const std::string& versioning) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    VORERERO_TRY(auto vb, liveBucket(q, name));
    // The order of the three tests matters. "Disabled" on a bucket that is still Disabled ends
    // here as a success, an unknown value such as "enabled" is refused next, and a known
    // "Disabled" that gets further means versioning was already switched on. Enabled and Suspended
    // can follow each other freely.
    if (vb->Versioning == versioning) return {};
    if (versioning != kVersioningEnabled && versioning != kVersioningDisabled && versioning != kVersioningSuspended) {
      return ErrVirtualBucketVersioningInvalid;
    }
    if (versioning == kVersioningDisabled) return ErrVirtualBucketVersioningTransitionInvalid;
    return q.Exec("UPDATE virtual_buckets SET versioning = $1 WHERE id = $2", versioning, vb->ID);
  });
}

Error PostgresStorage::ActivateVirtualBucket(const Context& ctx, const std::string& name) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{name};
    // Only an embryonic bucket is looked for, so activating a bucket a second time reports
    // ErrVirtualBucketNotFound and not a state error.
    VORERERO_TRY(auto vb, detail::firstOf(detail::loadVirtualBuckets(q, "vb.name = $1 AND vb.state = 'embryonic'",
                                                                     params, {.related = false}),
                                          ErrVirtualBucketNotFound));
    return q.Exec("UPDATE virtual_buckets SET state = 'active' WHERE id = $1", vb->ID);
  });
}

Result<conf::VirtualBucket> PostgresStorage::RetireVirtualBucket(const Context& ctx, const std::string& name) {
  conf::VirtualBucket retired;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    VORERERO_TRY(auto vb, liveBucket(q, name));
    // An embryonic bucket may be retired as well as an active one, as long as no object row refers
    // to it.
    VORERERO_TRY(auto objects, q.Count("SELECT count(*) FROM objects WHERE virtual_bucket_id = $1", vb->ID));
    if (objects > 0) return ErrVirtualBucketNotEmpty;
    // The caller gets a copy carrying the new state. It comes from liveBucket, so its relations
    // are not loaded.
    retired = *vb;
    retired.State = kStateRetired;
    return q.Exec("UPDATE virtual_buckets SET state = 'retired' WHERE id = $1", retired.ID);
  });
  if (err) return Unexpected(err);
  return retired;
}

// Takes an id and not a name, since several retired buckets may share one name. An active bucket
// has to be retired first; an embryonic one can go directly.
Error PostgresStorage::RemoveVirtualBucket(const Context& ctx, const UUID& id) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{id};
    VORERERO_TRY(auto vb, detail::firstOf(detail::loadVirtualBuckets(q, "vb.id = $1", params, {.related = false}),
                                          ErrVirtualBucketNotFound));
    if (vb->State != kStateEmbryonic && vb->State != kStateRetired) {
      return errors::Errorf("virtual bucket {} cannot be deleted when in the {} state: {}", vb->Name, vb->State,
                            ErrVirtualBucketStateTransitionInvalid);
    }
    // Retirement looks at objects, removal at segments: a bucket without objects can still have
    // segments, and it has to stay until they are gone.
    VORERERO_TRY(auto segments, q.Count("SELECT count(*) FROM segments WHERE virtual_bucket_id = $1", id));
    if (segments > 0) return ErrVirtualBucketNotEmpty;
    VORERERO_RETURN_IF_ERROR(q.Exec("DELETE FROM virtual_buckets WHERE id = $1", id));
    return q.Exec("DELETE FROM upstream_buckets WHERE virtual_bucket_id = $1", id);
  });
}

Result<conf::VirtualBucket> PostgresStorage::VirtualBucket(const Context& ctx, const std::string& name,
                                                           const States& states) {
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 2> params{name, states};
  // The name is unique among live buckets only, so with "retired" among the states more than one
  // row may match. An empty list of states matches nothing.
  auto vb = detail::firstOf(
      detail::loadVirtualBuckets(q, "vb.name = $1 AND vb.state = ANY($2::text[]) LIMIT 1", params, {.used_keys = true}),
      ErrVirtualBucketNotFound);
  if (!vb) return Unexpected(vb.error());
  return **vb;
}

Result<conf::VirtualBucket> PostgresStorage::VirtualBucketByID(const Context& ctx, const UUID& id,
                                                               const States& states) {
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 2> params{id, states};
  auto vb = detail::firstOf(
      detail::loadVirtualBuckets(q, "vb.id = $1 AND vb.state = ANY($2::text[])", params, {.used_keys = true}),
      ErrVirtualBucketNotFound);
  if (!vb) return Unexpected(vb.error());
  return **vb;
}

Result<std::vector<std::shared_ptr<conf::VirtualBucket>>> PostgresStorage::VirtualBuckets(const Context& ctx,
                                                                                          const States& states) {
  auto q = Querier::ConfigReads(ctx, db_);
  // Loads the buckets without a condition and filters them here. States are compared literally, so
  // "*" or an empty list gives an empty result, unlike in VirtualBucketCount.
  auto all = detail::loadVirtualBuckets(q, "", {}, {});
  if (!all) return Unexpected(detail::selectFailed(all.error()));
  std::vector<std::shared_ptr<conf::VirtualBucket>> out;
  for (auto& vb : *all) {
    if (detail::stateIn(vb->State, states)) out.push_back(std::move(vb));
  }
  return out;
}

Result<int64_t> PostgresStorage::VirtualBucketCount(const Context& ctx, const States& states) {
  // The states are expanded before the query: an empty list counts active buckets, "*" counts them
  // all, and an unknown state gives ErrVirtualBucketStateInvalid without a query being sent.
  VORERERO_TRY(auto expanded, detail::expandVirtualBucketStates(states));
  auto q = Querier::ConfigReads(ctx, db_);
  auto n = q.Count("SELECT count(*) FROM virtual_buckets WHERE state = ANY($1::text[])", expanded);
  if (!n) return Unexpected(detail::selectFailed(n.error()));
  return *n;
}

Error PostgresStorage::SetVirtualRegion(const Context& ctx, const conf::VirtualBucket& bucket,
                                        const conf::VirtualRegion& region) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // The update goes first and the check follows in the same change, so the error below also
    // undoes the update. Of the two arguments only the ids and the number of upstream regions are
    // used, so region must be passed with its upstream regions loaded.
    VORERERO_RETURN_IF_ERROR(
        q.Exec("UPDATE virtual_buckets SET virtual_region_id = $1 WHERE id = $2", region.ID, bucket.ID));
    // For a region with two upstream regions of which one holds an active bucket, this gives 1
    // against 2 and the move is refused. Embryonic upstream buckets do not count.
    VORERERO_TRY(auto active,
                 q.Count("SELECT count(*) FROM upstream_buckets WHERE state = 'active' AND virtual_bucket_id = $1 "
                         "AND virtual_region_id = $2",
                         bucket.ID, region.ID));
    // The bucket moves only where each upstream region holds its bucket.
    if (active != static_cast<int64_t>(region.UpstreamRegions.size())) return ErrUpstreamBucketMissing;
    return {};
  });
}

}  // namespace vorerero::conf
