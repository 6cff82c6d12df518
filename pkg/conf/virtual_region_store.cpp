// Virtual regions: the simple and composite adds, the rename of a simple
// region, the default region, removal and the reads with their state filter.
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

// The region with its upstream regions as objects of their own: an attempt
// fills in the copy, and the caller's record takes it only after commit.
VirtualRegion copyRegion(const VirtualRegion& r) {
  // The plain copy still points at r's own upstream objects, so an id or a time written through it
  // would land in the caller's record. The loop below gives the copy fresh ones. Backend objects
  // are not copied, so code working on the copy should swap the Backend pointer, as the adds do,
  // and not write through it.
  VirtualRegion out = r;
  for (auto& ur : out.UpstreamRegions) ur = std::make_shared<UpstreamRegion>(*ur);
  return out;
}

// The caller's record takes the saved region; its upstream region objects
// (which the caller may hold) take the saved ones' fields.
void applySaved(const VirtualRegion& saved, VirtualRegion& target) {
  // Set aside first: the assignment below would put the saved pointers in place of the caller's,
  // and a holder of an old pointer would miss the new ids. The index loop needs both lists to have
  // the same length and order, which copyRegion gives and the adds keep.
  std::vector<std::shared_ptr<UpstreamRegion>> upstreams = std::move(target.UpstreamRegions);
  for (size_t i = 0; i < upstreams.size(); ++i) *upstreams[i] = *saved.UpstreamRegions[i];
  target = saved;
  target.UpstreamRegions = std::move(upstreams);
}

// An empty optional means there is no such backend, an error means the query or the reading of the
// row failed, and callers report the two differently. The where text goes into the SQL as it
// stands, so pass a fixed condition on the alias b and bind the value as $1.
Result<std::optional<conf::Backend>> backendRow(Querier& q, std::string_view where, const pdb::Param& value) {
  static const std::string select = "SELECT " + detail::columns("b", detail::kBackendColumns) + " FROM backends b";
  VORERERO_TRY(auto rows, q.Run(select + " WHERE " + std::string(where) + " LIMIT 1", std::span(&value, 1)));
  if (rows.empty()) return std::optional<conf::Backend>();
  conf::Backend b;
  detail::RowReader r(rows[0], 0);
  VORERERO_RETURN_IF_ERROR(detail::readBackend(r, b));
  return b;
}

// Refused when the backend has another upstream region called name (the
// unique index would refuse in the database's words). except is the
// region being renamed, nil (no row's id) for a new one.
Error upstreamNameFree(Querier& q, const UUID& backend, const std::string& name, const UUID& except) {
  VORERERO_TRY(auto same, q.Count("SELECT count(*) FROM upstream_regions WHERE backend_id = $1 AND name = $2 "
                                  "AND id <> $3",
                                  backend, name, except));
  if (same > 0) return errors::Errorf("upstream region {} invalid: {}", name, ErrBackendDuplicateUpstreamRegionName);
  return {};
}

// The first pair of entries that name one upstream region, by id when both
// have one, else by name and backend name.
Error uniqueUpstreams(const VirtualRegion& vr) {
  const auto& urs = vr.UpstreamRegions;
  for (size_t i = 0; i < urs.size(); ++i) {
    for (size_t j = 0; j < urs.size(); ++j) {
      // Entries without an id are skipped, so entries given by name are covered only once
      // resolveUpstream has filled in their ids.
      if (i != j && !urs[i]->ID.IsNil() && urs[i]->ID == urs[j]->ID) {
        return errors::Errorf("upstream region {} invalid: {}", urs[i]->Name, ErrUpstreamRegionNotUnique);
      }
    }
  }
  return {};
}

// Resolves one entry of a composite region into the stored upstream
// region of an active backend.
Error resolveUpstream(Querier& q, UpstreamRegion& r) {
  static const std::string by_id = "SELECT " + detail::columns("ur", detail::kUpstreamRegionColumns) + ", " +
                                   detail::columns("b", detail::kBackendColumns) +
                                   " FROM upstream_regions ur LEFT JOIN backends b ON b.id = ur.backend_id"
                                   " WHERE ur.id = $1";
  // Reads r.Name when it is called, so the message carries the name that r holds at that moment.
  auto notValid = [&](const Error& cause) { return errors::Errorf("upstream region {} not valid: {}", r.Name, cause); };
  if (!r.ID.IsNil()) {
    auto rows = q.Query(by_id, r.ID);
    if (!rows) return detail::selectFailed(rows.error());
    if (rows->empty()) return notValid(ErrUpstreamRegionNotFound);
    // One reader walks the row in select order, so the upstream region's columns must be read
    // before the backend's.
    detail::RowReader reader((*rows)[0], 0);
    if (Error err = detail::readUpstreamRegion(reader, r)) return detail::selectFailed(err);
    // Drops a backend the caller attached, so that the stored one decides.
    r.Backend.reset();
    // The left join keeps the upstream row when there is no backend for it, with nulls in the
    // backend columns. That tells a broken record apart from an unknown id, which gives no row at
    // all.
    if (reader.Null()) return errors::Errorf("upstream region {} not consistent: {}", r.Name, ErrBackendMissing);
    auto b = std::make_shared<conf::Backend>();
    if (Error err = detail::readBackend(reader, *b)) return detail::selectFailed(err);
    r.Backend = b;
    if (b->State != kStateActive) return notValid(ErrBackendNotActive);
    return {};
  }
  // Upstream names are unique within one backend, not across them, so a name without a backend id
  // is not enough to find the region.
  if (r.BackendID.IsNil()) return notValid(ErrUpstreamRegionNotFound);
  // A backend that is already attached is taken as it is and spares the read; its State and ID
  // then serve the check and the lookup below.
  if (!r.Backend) {
    auto b = backendRow(q, "b.id = $1", r.BackendID);
    if (!b) return detail::selectFailed(b.error());
    if (!*b) return notValid(ErrUpstreamRegionNotFound);
    r.Backend = std::make_shared<conf::Backend>(std::move(**b));
  }
  if (r.Backend->State != kStateActive) return notValid(ErrBackendNotActive);
  static const std::string by_name = "SELECT " + detail::columns("ur", detail::kUpstreamRegionColumns) +
                                     " FROM upstream_regions ur WHERE ur.name = $1 AND ur.backend_id = $2 LIMIT 1";
  auto rows = q.Query(by_name, r.Name, r.Backend->ID);
  if (!rows) return detail::selectFailed(rows.error());
  if (rows->empty()) return notValid(ErrUpstreamRegionNotFound);
  detail::RowReader reader((*rows)[0], 0);
  // Fills the entry from the stored row, including the ID that the uniqueness check and the links
  // rely on.
  if (Error err = detail::readUpstreamRegion(reader, r)) return detail::selectFailed(err);
  return {};
}

}  // namespace

// The shard counts pick the add: 1 data and 0 parity goes to the simple one, 1 and 2 or 4 and 2 to
// the composite one. Each add tests the kind again for itself.
Error PostgresStorage::AddVirtualRegion(const Context& ctx, conf::VirtualRegion& region) {
  Dispersal d = region.DispersalMethod();
  if (d == kDispersalSingleton) return AddSimpleVirtualRegion(ctx, region);
  if (d == kDispersalReplication || d == kDispersalErasure) return AddCompositeVirtualRegion(ctx, region);
  return ErrVirtualRegionDispersalInvalid;
}

Error PostgresStorage::AddSimpleVirtualRegion(const Context& ctx, conf::VirtualRegion& region) {
  VirtualRegion saved;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // Copied afresh inside the body: if it runs again, ids set by an earlier attempt would
    // otherwise fail the nil checks below as already saved.
    saved = copyRegion(region);
    if (!saved.ID.IsNil()) return ErrVirtualRegionAlreadySaved;
    // Passing Validate means that data plus parity equals the number of entries, and for a simple
    // region that sum is 1, so front() below has an entry. Keep both checks ahead of it.
    if (Error e = saved.Validate(true)) return errors::Errorf("virtual region is not valid: {}", e);
    if (!saved.IsSimple()) return ErrVirtualRegionNotSimple;
    UpstreamRegion& u = *saved.UpstreamRegions.front();
    if (!u.ID.IsNil()) return ErrUpstreamRegionAlreadySaved;
    if (!u.Backend && u.BackendID.IsNil()) {
      return errors::Errorf("simple virtual region is not valid: {}", ErrBackendMissing);
    }
    // Counts rows in every state, system regions included, so the name of an inactive region stays
    // taken.
    VORERERO_TRY(auto used, q.Count("SELECT count(*) FROM virtual_regions WHERE name = $1", saved.Name));
    if (used > 0) return ErrVirtualRegionNameInUse;
    // The backend id wins over the attached backend's name when both are set. Either way the row
    // is read here, so the state and topology checks below see what is stored and not the caller's
    // copy.
    auto b =
        u.BackendID.IsNil() ? backendRow(q, "b.name = $1", u.Backend->Name) : backendRow(q, "b.id = $1", u.BackendID);
    if (!b) return detail::selectFailed(b.error());
    if (!*b) return errors::Errorf("virtual region {} invalid: {}", saved.Name, ErrBackendNotFound);
    if ((*b)->State != kStateActive) return ErrBackendNotActive;
    u.Backend = std::make_shared<conf::Backend>(std::move(**b));
    // The caller may have given the backend by name alone, and the name check below needs its id.
    u.BackendID = u.Backend->ID;
    // This add creates a new upstream region on the backend, which is allowed only where the
    // topology is user-defined.
    if (!u.Backend->TopologyUserDefined()) {
      return errors::Errorf("virtual region {} is not valid: {}", saved.Name, ErrBackendTopologyNotUserDefined);
    }
    VORERERO_RETURN_IF_ERROR(upstreamNameFree(q, u.BackendID, u.Name, UUID()));
    detail::TimeSource clock;
    u.CreatedAt = clock.Next();
    u.ID = UUID::NewRandom();
    saved.CreatedAt = clock.Next();
    saved.State = kStateActive;
    saved.ID = UUID::NewRandom();
    RegionLink link{UUID::NewRandom(), u.ID, nullptr, saved.ID, nullptr, clock.Next()};
    // Both regions go in before the link that carries their ids; the link's foreign key would
    // refuse an upstream region that is not stored yet.
    VORERERO_RETURN_IF_ERROR(detail::insertUpstreamRegion(q, u));
    VORERERO_RETURN_IF_ERROR(detail::insertVirtualRegion(q, saved));
    return detail::insertRegionLink(q, link);
  });
  // After a failure the caller's record is left as it was, without new ids, so the same record can
  // be passed in again.
  if (err) return err;
  applySaved(saved, region);
  return {};
}

Error PostgresStorage::AddCompositeVirtualRegion(const Context& ctx, conf::VirtualRegion& region) {
  VirtualRegion saved;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    saved = copyRegion(region);
    if (!saved.ID.IsNil()) return ErrVirtualRegionAlreadySaved;
    // Not the full check, which asks for upstream names: an entry given by id alone has no name
    // until resolveUpstream has read its row.
    if (Error e = saved.Validate(false)) return errors::Errorf("virtual region is not valid: {}", e);
    if (!saved.IsComposite()) return ErrVirtualRegionNotComposite;
    VORERERO_TRY(auto used, q.Count("SELECT count(*) FROM virtual_regions WHERE name = $1", saved.Name));
    if (used > 0) return ErrVirtualRegionNameInUse;
    for (const auto& ur : saved.UpstreamRegions) {
      // Works on the copy's own upstream objects. One entry that cannot be resolved ends the add
      // before anything is inserted.
      VORERERO_RETURN_IF_ERROR(resolveUpstream(q, *ur));
    }
    // Entries given by name resolve only now; two shards on one upstream
    // region would lose both with it.
    VORERERO_RETURN_IF_ERROR(uniqueUpstreams(saved));
    detail::TimeSource clock;
    saved.CreatedAt = clock.Next();
    saved.State = kStateActive;
    saved.ID = UUID::NewRandom();
    // The region's row goes in before the links that carry its id. No upstream rows are written,
    // since the entries name regions that are already stored.
    VORERERO_RETURN_IF_ERROR(detail::insertVirtualRegion(q, saved));
    // One link per shard, written in list order, each with its own time from the clock: 4 data and
    // 2 parity shards make 6 links.
    for (const auto& ur : saved.UpstreamRegions) {
      if (Error e =
              detail::insertRegionLink(q, {UUID::NewRandom(), ur->ID, nullptr, saved.ID, nullptr, clock.Next()})) {
        return e;
      }
    }
    return {};
  });
  if (err) return err;
  applySaved(saved, region);
  return {};
}

// Writes two names at most, the region's and its upstream region's. A changed state or a different
// upstream id is refused, while a difference in a field such as Default is neither refused nor
// written.
Error PostgresStorage::UpdateSimpleVirtualRegion(const Context& ctx, conf::VirtualRegion& region) {
  VirtualRegion n;
  Error err = change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    n = copyRegion(region);
    if (n.ID.IsNil()) return errors::Errorf("virtual region {} invalid: {}", n.Name, ErrVirtualRegionNotSaved);
    if (Error e = n.Validate(true)) {
      // A blank name would leave a gap in the message, so this case is worded without it.
      if (errors::Is(e, ErrVirtualRegionNameInvalid)) return errors::Errorf("virtual region is not valid: {}", e);
      return errors::Errorf("virtual region {} is not valid: {}", n.Name, e);
    }
    if (!n.IsSimple()) return ErrVirtualRegionNotSimple;
    // The system regions are found by their names: they keep them.
    std::array<pdb::Param, 1> params{n.ID};
    // The upstream region and its backend are loaded too, because the checks below take the
    // topology and the backend's state from the stored record and not from the caller's.
    auto existing = detail::firstOf(detail::loadVirtualRegions(q, "vr.id = $1 AND NOT vr.restricted", params,
                                                               {.upstream_regions = true, .backends = true}),
                                    ErrVirtualRegionNotFound);
    if (!existing) {
      if (existing.error() == ErrVirtualRegionNotFound) {
        return errors::Errorf("virtual region {} invalid: {}", n.ID.String(), ErrVirtualRegionNotFound);
      }
      return detail::selectFailed(existing.error());
    }
    const VirtualRegion& e = **existing;
    // The stored record passes the same checks as the new one, so each side has a single upstream
    // region before the two are compared.
    if (Error v = e.Validate(true)) {
      if (errors::Is(v, ErrVirtualRegionNameInvalid))
        return errors::Errorf("existing virtual region is not valid: {}", v);
      return errors::Errorf("existing virtual region {} is not valid: {}", e.Name, v);
    }
    if (!e.IsSimple())
      return errors::Errorf("target virtual region {} is not simple: {}", e.Name, ErrVirtualRegionNotSimple);
    if (e.UpstreamRegions.empty()) {
      return errors::Errorf("target virtual region {} is not valid: {}", e.Name, ErrUpstreamRegionMissing);
    }
    const UpstreamRegion& eu = *e.UpstreamRegions.front();
    if (!eu.Backend) return errors::Errorf("target virtual region {} is not valid: {}", e.Name, ErrBackendMissing);
    UpstreamRegion& nu = *n.UpstreamRegions.front();
    // Only the upstream region's name depends on the topology. The virtual region's own name can
    // change on a backend whose topology is not user-defined.
    bool rename_upstream = nu.Name != eu.Name;
    if (rename_upstream && !eu.Backend->TopologyUserDefined()) {
      return errors::Errorf("upstream region name cannot be changed: {}", ErrBackendTopologyNotUserDefined);
    }
    // Equality is tested first, so the test for active that follows holds for the stored state as
    // well as for the given one.
    if (n.State != e.State) {
      return errors::Errorf("target virtual region {} can not be updated: {}", e.Name,
                            ErrVirtualRegionStateTransitionInvalid);
    }
    if (n.State != kStateActive) {
      return errors::Errorf("target virtual region {} can not be updated: {}", e.Name, ErrVirtualRegionNotActive);
    }
    if (eu.Backend->State != kStateActive) {
      return errors::Errorf("target virtual region {} is not consistent: {}", e.Name, ErrBackendNotActive);
    }
    // The caller may leave the upstream id out and get the stored one. An id that is given must
    // match, which keeps a rename from pointing the region at another upstream region.
    if (nu.ID.IsNil()) nu.ID = eu.ID;
    if (nu.ID != eu.ID) {
      return errors::Errorf("target virtual region {} can not be updated: {}", e.Name, ErrUpstreamRegionIDInvalid);
    }
    // Skipped when the name stays the same. A new name is compared with rows in every state,
    // system regions included.
    if (n.Name != e.Name) {
      VORERERO_TRY(auto used,
                   q.Count("SELECT count(*) FROM virtual_regions WHERE name = $1 AND id <> $2", n.Name, n.ID));
      if (used > 0) return ErrVirtualRegionNameInUse;
    }
    if (rename_upstream) {
      // Relies on the upstream id filled in above: it keeps the region's own row out of the count,
      // and the update finds its row by it.
      VORERERO_RETURN_IF_ERROR(upstreamNameFree(q, eu.Backend->ID, nu.Name, nu.ID));
      VORERERO_RETURN_IF_ERROR(q.Exec("UPDATE upstream_regions SET name = $1 WHERE id = $2", nu.Name, nu.ID));
    }
    return q.Exec("UPDATE virtual_regions SET name = $1 WHERE id = $2", n.Name, n.ID);
  });
  if (err) return err;
  // The caller's record already holds the new names, so all it can lack is the upstream id, if it
  // came without one.
  region.UpstreamRegions.front()->ID = n.UpstreamRegions.front()->ID;
  return {};
}

Error PostgresStorage::SetDefaultVirtualRegion(const Context& ctx, const std::string& name) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    // Only a usable region may take new buckets by default.
    std::array<pdb::Param, 1> params{name};
    // Inactive and system regions give the same answer as an unknown name. No related records are
    // asked for, since the id is all that is used.
    auto named = detail::firstOf(
        detail::loadVirtualRegions(q, "vr.name = $1 AND vr.state = 'active' AND NOT vr.restricted", params, {}, true),
        ErrVirtualRegionNotFound);
    if (!named) {
      if (named.error() == ErrVirtualRegionNotFound) return ErrVirtualRegionNotFound;
      return detail::selectFailed(named.error());
    }
    // There may be no default yet; then just the new flag is written. If the named region is the
    // default already, nothing is.
    auto current = detail::loadVirtualRegions(q, "vr.is_default", {}, {}, true);
    if (!current) return detail::selectFailed(current.error());
    if (!current->empty() && current->front()->ID == (*named)->ID) return {};
    // The old flag is cleared before the new one is set, so the two regions do not carry it at
    // once between the updates. DefaultVirtualRegion finds its region by this flag alone.
    if (!current->empty()) {
      VORERERO_RETURN_IF_ERROR(
          q.Exec("UPDATE virtual_regions SET is_default = false WHERE id = $1", current->front()->ID));
    }
    return q.Exec("UPDATE virtual_regions SET is_default = true WHERE id = $1", (*named)->ID);
  });
}

Result<conf::VirtualRegion> PostgresStorage::getVirtualSystemRegion(const Context& ctx, std::string_view name) const {
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 1> params{name};
  // Asks for the restricted flag as well as the name, so an ordinary region of the same name is
  // not handed out as a cache region. There is no state filter.
  return detail::readOne(detail::loadVirtualRegions(q, "vr.name = $1 AND vr.restricted", params,
                                                    {.upstream_regions = true, .backends = true}),
                         ErrVirtualRegionNotFound);
}

Result<conf::VirtualRegion> PostgresStorage::ReadCacheVirtualRegion(const Context& ctx) {
  return getVirtualSystemRegion(ctx, kReadCacheRegionName);
}

Result<conf::VirtualRegion> PostgresStorage::WriteBackCacheVirtualRegion(const Context& ctx) {
  return getVirtualSystemRegion(ctx, kWriteBackCacheRegionName);
}

Result<conf::VirtualRegion> PostgresStorage::DefaultVirtualRegion(const Context& ctx) {
  auto q = Querier::ConfigReads(ctx, db_);
  // Selects by the flag without looking at the state; that the region is active and not a system
  // region is checked when SetDefaultVirtualRegion sets the flag.
  return detail::readOne(
      detail::loadVirtualRegions(q, "vr.is_default", {},
                                 {.upstream_regions = true, .backends = true, .upstream_region_virtual_regions = true}),
      ErrDefaultVirtualRegionNotFound);
}

// A simple region takes its link and its upstream region with it. A composite one takes just its
// links, because its upstream regions were stored before it and may serve others. The refusals all
// come before the first delete.
Error PostgresStorage::RemoveVirtualRegion(const Context& ctx, const UUID& id) {
  return change(ctx, [&](pdb::Tx& tx) -> Error {
    Querier q(tx);
    std::array<pdb::Param, 1> params{id};
    // System regions come back as not found, so the cache regions cannot be removed here. The
    // buckets, upstream regions and backends are loaded because the checks below read them.
    auto found = detail::firstOf(
        detail::loadVirtualRegions(q, "vr.id = $1 AND NOT vr.restricted", params,
                                   {.upstream_regions = true, .backends = true, .upstream_buckets = true}),
        ErrVirtualRegionNotFound);
    if (!found) {
      if (found.error() == ErrVirtualRegionNotFound) return ErrVirtualRegionNotFound;
      return detail::selectFailed(found.error());
    }
    const VirtualRegion& vr = **found;
    if (!vr.UpstreamBuckets.empty()) return ErrVirtualRegionInUse;
    // Checked apart from the buckets, since a region that no bucket uses may still have segment
    // instances recorded on it.
    VORERERO_TRY(auto instances, q.Count("SELECT count(*) FROM segment_instances WHERE virtual_region_id = $1", vr.ID));
    if (instances > 0) return ErrVirtualRegionNotEmpty;
    // Another region has to be made the default before this one can go.
    if (vr.Default) return ErrVirtualRegionIsDefault;
    if (vr.IsSimple()) {
      auto backend = vr.Backend();
      if (!backend) return errors::Errorf("virtual region misconfigured: {}", backend.error());
      if (!backend->TopologyUserDefined()) {
        return errors::Errorf("simple virtual region cannot be removed: {}", ErrBackendTopologyNotUserDefined);
      }
      // A backend keeps at least one region.
      auto upstreams = q.Count("SELECT count(*) FROM upstream_regions WHERE backend_id = $1", backend->ID);
      if (!upstreams) return detail::selectFailed(upstreams.error());
      // The count still includes the region about to go: with 2 one stays behind, with 1 the
      // removal is refused.
      if (*upstreams < 2) return ErrOnlySimpleVirtualRegionLeft;
      // The upstream region goes with it, so no composite region may still
      // hold it (its link's foreign key would refuse with the database's text).
      VORERERO_TRY(auto upstream, vr.Upstream());
      // The region's own link is left out of the count, as it is deleted below.
      VORERERO_TRY(auto shared, q.Count("SELECT count(*) FROM region_links WHERE upstream_region_id = $1 "
                                        "AND virtual_region_id <> $2",
                                        upstream.ID, vr.ID));
      if (shared > 0) return ErrCompositeVirtualRegionFound;
      // The link is looked up first so that a simple region without one ends in an error, where a
      // plain delete would just match nothing.
      auto link = q.Query("SELECT id FROM region_links WHERE virtual_region_id = $1 LIMIT 1", vr.ID);
      if (!link) return detail::selectFailed(link.error());
      if (link->empty()) return detail::selectFailed(pdb::ErrNoRows);
      auto link_id = (*link)[0].Get<UUID>(0);
      if (!link_id) return detail::selectFailed(link_id.error());
      // The order matters: the link's foreign key holds the upstream region, so the link goes
      // first. The virtual region's own row goes last, after its link.
      VORERERO_RETURN_IF_ERROR(q.Exec("DELETE FROM region_links WHERE id = $1", *link_id));
      VORERERO_RETURN_IF_ERROR(q.Exec("DELETE FROM upstream_regions WHERE id = $1", upstream.ID));
    } else if (vr.IsComposite()) {
      VORERERO_RETURN_IF_ERROR(q.Exec("DELETE FROM region_links WHERE virtual_region_id = $1", vr.ID));
    }
    return q.Exec("DELETE FROM virtual_regions WHERE id = $1", vr.ID);
  });
}

Result<std::vector<std::shared_ptr<conf::VirtualRegion>>> PostgresStorage::VirtualRegions(const Context& ctx,
                                                                                          const States& s) {
  // Comes before the query, so a filter that cannot be expanded fails without a read. The other
  // filtered reads below keep the same order.
  VORERERO_TRY(auto expanded, detail::expandVirtualRegionStates(s));
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 1> params{expanded};
  auto regions = detail::loadVirtualRegions(q, "NOT vr.restricted AND vr.state = ANY($1::text[])", params,
                                            {.upstream_regions = true, .backends = true, .upstream_buckets = true});
  if (!regions) return Unexpected(detail::selectFailed(regions.error()));
  return std::move(*regions);
}

Result<std::vector<std::shared_ptr<conf::VirtualRegion>>> PostgresStorage::VirtualRegionsByBackendNames(
    const Context& ctx, const std::vector<std::string>& backend_names, const States& s) {
  VORERERO_TRY(auto expanded, detail::expandVirtualRegionStates(s));
  auto q = Querier::ConfigReads(ctx, db_);
  // The names are $1 and the states $2, although the SQL uses $2 first. Both are bound as text
  // arrays, so a swap would not show up as a type error.
  std::array<pdb::Param, 2> params{backend_names, expanded};
  // The two shard conditions are the SQL form of IsSimple and must stay in step with
  // DispersalMethod. EXISTS yields a region once even if several joined rows match, and an empty
  // list of names matches nothing.
  auto regions = detail::loadVirtualRegions(
      q,
      "NOT vr.restricted AND vr.data_shards = 1 AND vr.parity_shards = 0 AND vr.state = ANY($2::text[]) AND EXISTS ("
      "SELECT 1 FROM region_links rl JOIN upstream_regions ur ON ur.id = rl.upstream_region_id "
      "JOIN backends b ON b.id = ur.backend_id WHERE rl.virtual_region_id = vr.id AND b.name = ANY($1::text[]))",
      params, {.upstream_regions = true, .backends = true, .upstream_buckets = true});
  if (!regions) return Unexpected(detail::selectFailed(regions.error()));
  return std::move(*regions);
}

Result<conf::VirtualRegion> PostgresStorage::SimpleVirtualRegionByBackendNameAndUpstreamName(
    const Context& ctx, const std::string& backend_name, const std::string& upstream_name, const States& s) {
  VORERERO_TRY(auto expanded, detail::expandVirtualRegionStates(s));
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 3> params{backend_name, upstream_name, expanded};
  // Both names are needed, as two backends may each have an upstream region of the same name. The
  // load asks for the upstream regions without their backends, which Backend() on the result would
  // need.
  return detail::readOne(
      detail::loadVirtualRegions(
          q,
          "NOT vr.restricted AND vr.data_shards = 1 AND vr.parity_shards = 0 AND vr.state = ANY($3::text[]) AND "
          "EXISTS (SELECT 1 FROM region_links rl JOIN upstream_regions ur ON ur.id = rl.upstream_region_id "
          "JOIN backends b ON b.id = ur.backend_id WHERE rl.virtual_region_id = vr.id AND b.name = $1 "
          "AND ur.name = $2) LIMIT 1",
          params, {.upstream_regions = true}),
      ErrVirtualRegionNotFound);
}

Result<conf::VirtualRegion> PostgresStorage::VirtualRegionByID(const Context& ctx, const std::string& id,
                                                               const States& s) {
  VORERERO_TRY(auto expanded, detail::expandVirtualRegionStates(s));
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 2> params{id, expanded};
  // System regions are not filtered out here, unlike in the lookup by name, so the id of a cache
  // region finds it if its state passes the filter.
  return detail::readOne(
      detail::loadVirtualRegions(q, "vr.id = $1 AND vr.state = ANY($2::text[]) LIMIT 1", params,
                                 {.upstream_regions = true, .backends = true, .upstream_region_virtual_regions = true}),
      ErrVirtualRegionNotFound);
}

Result<conf::VirtualRegion> PostgresStorage::VirtualRegionByName(const Context& ctx, const std::string& name,
                                                                 const States& s) {
  VORERERO_TRY(auto expanded, detail::expandVirtualRegionStates(s));
  auto q = Querier::ConfigReads(ctx, db_);
  std::array<pdb::Param, 2> params{name, expanded};
  // The name of a system region gives not found here; the cache regions have reads of their own
  // above.
  return detail::readOne(
      detail::loadVirtualRegions(q, "vr.name = $1 AND NOT vr.restricted AND vr.state = ANY($2::text[])", params,
                                 {.upstream_regions = true, .backends = true}),
      ErrVirtualRegionNotFound);
}

Result<bool> PostgresStorage::VirtualRegionByNameExists(const Context& ctx, const std::string& name, const States& s) {
  VORERERO_TRY(auto expanded, detail::expandVirtualRegionStates(s));
  auto q = Querier::ConfigReads(ctx, db_);
  // Looks at ordinary regions in the given states, so false does not mean that the name is free:
  // the adds also count system regions and regions in other states.
  auto n =
      q.Count("SELECT count(*) FROM virtual_regions WHERE name = $1 AND NOT restricted AND state = ANY($2::text[])",
              name, expanded);
  if (!n) return Unexpected(n.error());
  return *n > 0;
}

}  // namespace vorerero::conf
