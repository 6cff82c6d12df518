/*
 * Reads configuration records from the database and joins them into object graphs for the storage
 * code. A loader first selects its main records by a condition, then collects their ids and
 * fetches the related records of one kind in a single query, and hands the rows out to their
 * owners by id. The related objects are copies, one for each place they appear in, so the graphs
 * have no shared regions to fill twice. The attach functions append to lists that must still be
 * empty, so a region must be passed to them only once. Row locks, where asked for, cover the main
 * records and not the related ones.
 */
#include "pkg/conf/load.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "pkg/conf/rows.h"

namespace vorerero::conf::detail {

namespace {

// A reader takes its columns from where the RowReader stands, so several can follow one another on
// a joined row. The column lists in a query must come in the order of the readers.
template <class T>
using Reader = Error (*)(RowReader&, T&);

// The records of every row of sql.
template <class T>
Result<List<T>> selectRecords(Querier& q, const std::string& sql, std::span<const pdb::Param> params, Reader<T> read) {
  // No rows give an empty list, not an error. If one row can't be read, the error is returned and
  // the records read so far are dropped.
  VORERERO_TRY(auto rows, q.Run(sql, params));
  List<T> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pdb::Row& row : rows) {
    auto record = std::make_shared<T>();
    RowReader r(row, 0);
    VORERERO_RETURN_IF_ERROR(read(r, *record));
    out.push_back(std::move(record));
  }
  return out;
}

// Rows of sql whose first column is the id of the record they belong to.
template <class T>
Result<std::vector<std::pair<UUID, T>>> selectOwned(Querier& q, const std::string& sql, const std::vector<UUID>& owners,
                                                    Reader<T> read) {
  // All owner ids travel as one array for ANY($1::uuid[]), so the number of queries doesn't grow
  // with the number of owners.
  std::array<pdb::Param, 1> params{pdb::Param(owners)};
  VORERERO_TRY(auto rows, q.Run(sql, params));
  std::vector<std::pair<UUID, T>> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pdb::Row& row : rows) {
    std::pair<UUID, T> entry;
    RowReader r(row, 0);
    // Takes the first column, which leaves the reader at the start of the record's own columns.
    r(entry.first);
    VORERERO_RETURN_IF_ERROR(read(r, entry.second));
    out.push_back(std::move(entry));
  }
  return out;
}

template <class T, class F>
std::vector<UUID> uniqueIDs(const std::vector<T*>& records, F&& id) {
  // The same region can be in the list as several copies. The set brings their ids down to one
  // each, so that the query names an id once while the caller still fills all the copies.
  std::set<UUID> ids;
  for (T* rec : records) ids.insert(id(*rec));
  return {ids.begin(), ids.end()};
}

// The condition is pasted in as SQL text and may end in ORDER BY or LIMIT; values belong in the
// parameters. An empty one becomes WHERE TRUE and selects all rows.
std::string whereClause(std::string_view where) {
  return where.empty() ? std::string(" WHERE TRUE") : " WHERE " + std::string(where);
}

// Fills the VirtualRegions of each upstream region (by id).
Error attachVirtualRegionsOf(Querier& q, const std::vector<UpstreamRegion*>& upstreams) {
  // With no owners there is nothing to ask the database for.
  if (upstreams.empty()) return {};
  static const std::string sql = "SELECT rl.upstream_region_id, " + columns("vr", kVirtualRegionColumns) +
                                 " FROM region_links rl JOIN virtual_regions vr ON vr.id = rl.virtual_region_id"
                                 " WHERE rl.upstream_region_id = ANY($1::uuid[]) ORDER BY rl.created_at, rl.id";
  VORERERO_TRY(auto rows,
               selectOwned<VirtualRegion>(q, sql, uniqueIDs(upstreams, [](const UpstreamRegion& u) { return u.ID; }),
                                          readVirtualRegion));
  // Going through the rows in query order keeps the order in which the links were created. Two
  // upstream regions linked to one virtual region each get their own copy of it.
  for (UpstreamRegion* ur : upstreams) {
    for (const auto& [owner, vr] : rows) {
      if (owner == ur->ID) ur->VirtualRegions.push_back(std::make_shared<VirtualRegion>(vr));
    }
  }
  return {};
}

// An upstream region with its backend, as one joined row reads it.
struct UpstreamWithBackend {
  UpstreamRegion region;
  // Unset when the region has no backend or when the query didn't ask for backends.
  std::optional<Backend> backend;
};

// The backend's columns come right after the region's. A null there is what the LEFT JOIN gives
// for a region without a backend, and then the rest of the row is left unread.
Error readUpstreamWithBackend(RowReader& r, UpstreamWithBackend& u) {
  VORERERO_RETURN_IF_ERROR(readUpstreamRegion(r, u.region));
  if (r.Null()) return {};
  u.backend.emplace();
  return readBackend(r, *u.backend);
}

// For the query without backend columns. It fills the same type, so both queries can go through
// one call of selectOwned.
Error readUpstreamOnly(RowReader& r, UpstreamWithBackend& u) { return readUpstreamRegion(r, u.region); }

}  // namespace

// Fills UpstreamRegions of the given regions through region_links, on request with each one's
// backend and with the virtual regions linked to it. Those virtual regions are not followed
// further, which ends the walk along links that lead both ways.
Error attachUpstreamRegions(Querier& q, const std::vector<VirtualRegion*>& regions, bool backends,
                            bool their_virtual_regions) {
  if (regions.empty()) return {};
  // The LEFT JOIN keeps upstream regions that have no backend; an inner join would drop them from
  // the result.
  static const std::string with_backends =
      "SELECT rl.virtual_region_id, " + columns("ur", kUpstreamRegionColumns) + ", " + columns("b", kBackendColumns) +
      " FROM region_links rl JOIN upstream_regions ur ON ur.id = rl.upstream_region_id"
      " LEFT JOIN backends b ON b.id = ur.backend_id"
      " WHERE rl.virtual_region_id = ANY($1::uuid[]) ORDER BY rl.created_at, rl.id";
  static const std::string without_backends =
      "SELECT rl.virtual_region_id, " + columns("ur", kUpstreamRegionColumns) +
      " FROM region_links rl JOIN upstream_regions ur ON ur.id = rl.upstream_region_id"
      " WHERE rl.virtual_region_id = ANY($1::uuid[]) ORDER BY rl.created_at, rl.id";
  VORERERO_TRY(auto rows,
               selectOwned<UpstreamWithBackend>(q, backends ? with_backends : without_backends,
                                                uniqueIDs(regions, [](const VirtualRegion& v) { return v.ID; }),
                                                backends ? readUpstreamWithBackend : readUpstreamOnly));
  std::vector<UpstreamRegion*> created;
  for (VirtualRegion* vr : regions) {
    for (const auto& [owner, row] : rows) {
      if (owner != vr->ID) continue;
      // Copied from the row, as the same row can be needed again for another copy of the virtual
      // region.
      auto ur = std::make_shared<UpstreamRegion>(row.region);
      if (row.backend) ur->Backend = std::make_shared<Backend>(*row.backend);
      // The plain pointer stays valid after the move below, since moving a shared_ptr doesn't move
      // the object it owns.
      created.push_back(ur.get());
      vr->UpstreamRegions.push_back(std::move(ur));
    }
  }
  return their_virtual_regions ? attachVirtualRegionsOf(q, created) : Error();
}

// Loads only the upstream buckets' own columns; the regions and virtual buckets they point to are
// known by id alone until a caller fills them in.
Error attachUpstreamBuckets(Querier& q, const std::vector<VirtualRegion*>& regions) {
  if (regions.empty()) return {};
  static const std::string sql = "SELECT ub.virtual_region_id, " + columns("ub", kUpstreamBucketColumns) +
                                 " FROM upstream_buckets ub WHERE ub.virtual_region_id = ANY($1::uuid[])"
                                 " ORDER BY ub.created_at, ub.id";
  VORERERO_TRY(auto rows,
               selectOwned<UpstreamBucket>(q, sql, uniqueIDs(regions, [](const VirtualRegion& v) { return v.ID; }),
                                           readUpstreamBucket));
  for (VirtualRegion* vr : regions) {
    for (const auto& [owner, ub] : rows) {
      if (owner == vr->ID) vr->UpstreamBuckets.push_back(std::make_shared<UpstreamBucket>(ub));
    }
  }
  return {};
}

// The backends and upstream_region_virtual_regions flags have an effect only together with
// upstream_regions, since they describe what hangs on those.
Result<List<VirtualRegion>> loadVirtualRegions(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                               RegionRelations rel, bool lock) {
  static const std::string select = "SELECT " + columns("vr", kVirtualRegionColumns) + " FROM virtual_regions vr";
  auto regions = selectRecords<VirtualRegion>(q, select + whereClause(where) + (lock ? " FOR UPDATE" : ""), params,
                                              readVirtualRegion);
  if (!regions) return regions;
  // Plain pointers into records that the list owns, so they hold as long as the list does.
  std::vector<VirtualRegion*> targets;
  for (const auto& vr : *regions) targets.push_back(vr.get());
  if (rel.upstream_regions) {
    if (Error err = attachUpstreamRegions(q, targets, rel.backends, rel.upstream_region_virtual_regions)) {
      return Unexpected(err);
    }
  }
  if (rel.upstream_buckets) {
    VORERERO_RETURN_IF_ERROR(attachUpstreamBuckets(q, targets));
  }
  return regions;
}

// Goes down one level at a time: backends, their upstream regions, the virtual regions of those,
// and then, as the flags ask, the upstream buckets and their virtual buckets. The levels down to
// the virtual regions' own upstream regions are loaded whatever the flags say.
Result<List<Backend>> loadBackends(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                   BackendRelations rel) {
  static const std::string select = "SELECT " + columns("b", kBackendColumns) + " FROM backends b";
  auto backends = selectRecords<Backend>(q, select + whereClause(where), params, readBackend);
  // A failed or an empty result is returned as it is, with no further queries.
  if (!backends || backends->empty()) return backends;

  static const std::string upstreams_sql = "SELECT ur.backend_id, " + columns("ur", kUpstreamRegionColumns) +
                                           " FROM upstream_regions ur WHERE ur.backend_id = ANY($1::uuid[])"
                                           " ORDER BY ur.created_at, ur.id";
  std::vector<UUID> ids;
  for (const auto& b : *backends) ids.push_back(b->ID);
  VORERERO_TRY(auto upstreams, selectOwned<UpstreamRegion>(q, upstreams_sql, ids, readUpstreamRegion));
  std::vector<UpstreamRegion*> all_upstreams;
  for (const auto& b : *backends) {
    for (const auto& [owner, ur] : upstreams) {
      if (owner != b->ID) continue;
      b->UpstreamRegions.push_back(std::make_shared<UpstreamRegion>(ur));
      // The pointer is taken from the stored entry and not from the row, so that what is attached
      // next ends up in the backend's graph.
      all_upstreams.push_back(b->UpstreamRegions.back().get());
    }
  }
  VORERERO_RETURN_IF_ERROR(attachVirtualRegionsOf(q, all_upstreams));
  // A virtual region linked to two upstream regions of these backends is in this list twice, as
  // two separate copies, and both get filled.
  std::vector<VirtualRegion*> regions;
  for (UpstreamRegion* ur : all_upstreams) {
    for (const auto& vr : ur->VirtualRegions) regions.push_back(vr.get());
  }
  // The regions' own upstream regions, so that validating the backend's
  // upstream regions counts each region's shards against real entries.
  VORERERO_RETURN_IF_ERROR(attachUpstreamRegions(q, regions, false, false));
  // Virtual buckets hang on upstream buckets, so without this flag the next one has no effect.
  if (!rel.upstream_buckets) return backends;
  VORERERO_RETURN_IF_ERROR(attachUpstreamBuckets(q, regions));
  if (!rel.upstream_bucket_virtual_buckets) return backends;

  std::vector<UpstreamBucket*> buckets;
  for (VirtualRegion* vr : regions) {
    for (const auto& ub : vr->UpstreamBuckets) buckets.push_back(ub.get());
  }
  if (buckets.empty()) return backends;
  // The id is selected twice, once as the owner column that selectOwned expects and once among the
  // record's own columns. Here a row's owner is the bucket itself.
  static const std::string buckets_sql = "SELECT vb.id, " + columns("vb", kVirtualBucketColumns) +
                                         " FROM virtual_buckets vb WHERE vb.id = ANY($1::uuid[])";
  VORERERO_TRY(auto vbs,
               selectOwned<VirtualBucket>(q, buckets_sql,
                                          uniqueIDs(buckets, [](const UpstreamBucket& u) { return u.VirtualBucketID; }),
                                          readVirtualBucket));
  // Upstream buckets of the same virtual bucket each get their own copy. One whose bucket isn't
  // found keeps an unset pointer.
  for (UpstreamBucket* ub : buckets) {
    for (const auto& [id, vb] : vbs) {
      if (id == ub->VirtualBucketID) ub->VirtualBucket = std::make_shared<VirtualBucket>(vb);
    }
  }
  return backends;
}

// Loads the buckets and, if asked, two independent parts: the related regions and upstream
// buckets, and the encryption keys used so far. With lock set, only the virtual_buckets rows are
// locked.
Result<List<VirtualBucket>> loadVirtualBuckets(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                               BucketRelations rel, bool lock) {
  static const std::string select = "SELECT " + columns("vb", kVirtualBucketColumns) + " FROM virtual_buckets vb";
  auto buckets = selectRecords<VirtualBucket>(q, select + whereClause(where) + (lock ? " FOR UPDATE" : ""), params,
                                              readVirtualBucket);
  if (!buckets || buckets->empty()) return buckets;
  std::vector<UUID> bucket_ids;
  for (const auto& vb : *buckets) bucket_ids.push_back(vb->ID);

  if (rel.related) {
    static const std::string upstreams_sql = "SELECT ub.virtual_bucket_id, " + columns("ub", kUpstreamBucketColumns) +
                                             " FROM upstream_buckets ub WHERE ub.virtual_bucket_id = ANY($1::uuid[])"
                                             " ORDER BY ub.created_at, ub.id";
    VORERERO_TRY(auto ubs, selectOwned<UpstreamBucket>(q, upstreams_sql, bucket_ids, readUpstreamBucket));

    // The buckets' own regions and those of their upstream buckets go into one set, so that one
    // query reads them all.
    std::set<UUID> region_ids;
    for (const auto& vb : *buckets) region_ids.insert(vb->VirtualRegionID);
    for (const auto& [owner, ub] : ubs) region_ids.insert(ub.VirtualRegionID);
    static const std::string regions_sql = "SELECT vr.id, " + columns("vr", kVirtualRegionColumns) +
                                           " FROM virtual_regions vr WHERE vr.id = ANY($1::uuid[])";
    VORERERO_TRY(auto protos,
                 selectOwned<VirtualRegion>(q, regions_sql, {region_ids.begin(), region_ids.end()}, readVirtualRegion));
    // Gives a new copy on each call, because the attach functions append. If two buckets shared
    // one region object, it would be in the list below twice and would get its upstream regions
    // twice. An unknown id gives null.
    auto regionCopy = [&](const UUID& id) -> std::shared_ptr<VirtualRegion> {
      for (const auto& [rid, vr] : protos) {
        if (rid == id) return std::make_shared<VirtualRegion>(vr);
      }
      return nullptr;
    };

    // All region copies get their upstream regions, but only the buckets' own regions get their
    // upstream buckets as well.
    std::vector<VirtualRegion*> home_regions;
    std::vector<VirtualRegion*> all_regions;
    for (const auto& vb : *buckets) {
      vb->VirtualRegion = regionCopy(vb->VirtualRegionID);
      if (vb->VirtualRegion) {
        home_regions.push_back(vb->VirtualRegion.get());
        all_regions.push_back(vb->VirtualRegion.get());
      }
      for (const auto& [owner, row] : ubs) {
        if (owner != vb->ID) continue;
        auto ub = std::make_shared<UpstreamBucket>(row);
        ub->VirtualRegion = regionCopy(ub->VirtualRegionID);
        if (ub->VirtualRegion) all_regions.push_back(ub->VirtualRegion.get());
        vb->UpstreamBuckets.push_back(std::move(ub));
      }
    }
    // Has to run before the loop below, which looks for upstream regions in the lists that are
    // filled here.
    VORERERO_RETURN_IF_ERROR(attachUpstreamRegions(q, all_regions, true, false));
    VORERERO_RETURN_IF_ERROR(attachUpstreamBuckets(q, home_regions));
    // An upstream bucket's upstream region is one of its virtual region's.
    for (const auto& vb : *buckets) {
      for (const auto& ub : vb->UpstreamBuckets) {
        if (!ub->VirtualRegion) continue;
        for (const auto& ur : ub->VirtualRegion->UpstreamRegions) {
          // The copy still points to the same Backend object as the entry it was made from.
          // Without a match, UpstreamRegion stays unset.
          if (ur->ID == ub->UpstreamRegionID) ub->UpstreamRegion = std::make_shared<UpstreamRegion>(*ur);
        }
      }
    }
  }

  if (rel.used_keys) {
    // The history has a row for each period, so a key that a bucket used twice comes back twice,
    // ordered by when it was activated.
    static const std::string keys_sql = "SELECT uk.virtual_bucket_id, " + columns("ek", kEncryptionKeyColumns) +
                                        " FROM virtual_bucket_used_keys uk"
                                        " JOIN encryption_keys ek ON ek.id = uk.encryption_key_id"
                                        " WHERE uk.virtual_bucket_id = ANY($1::uuid[]) ORDER BY uk.activated_at";
    VORERERO_TRY(auto keys, selectOwned<EncryptionKey>(q, keys_sql, bucket_ids, readEncryptionKey));
    for (const auto& vb : *buckets) {
      for (const auto& [owner, key] : keys) {
        if (owner != vb->ID) continue;
        // Keeps a key at its first use only: periods on keys k1, k2 and k1 again give the list k1,
        // k2.
        bool seen = std::any_of(vb->UsedEncryptionKeys.begin(), vb->UsedEncryptionKeys.end(),
                                [&](const auto& k) { return k->ID == key.ID; });
        if (!seen) vb->UsedEncryptionKeys.push_back(std::make_shared<EncryptionKey>(key));
      }
    }
  }
  return buckets;
}

// The lock clause goes after the condition, so a caller can pass an ORDER BY to have the rows
// locked in a fixed order. It covers the provider rows; the active keys are read by a separate
// query without a lock.
Result<List<KMSProvider>> loadKMSProviders(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                           bool lock) {
  static const std::string select = "SELECT " + columns("kp", kKMSProviderColumns) + " FROM kms_providers kp";
  auto providers =
      selectRecords<KMSProvider>(q, select + whereClause(where) + (lock ? " FOR UPDATE" : ""), params, readKMSProvider);
  if (!providers) return providers;
  std::vector<UUID> key_ids;
  for (const auto& p : *providers) {
    // A provider whose key was revoked has no id to look up and is returned with ActiveKey unset.
    if (p->ActiveKeyID) key_ids.push_back(*p->ActiveKeyID);
  }
  if (key_ids.empty()) return providers;
  // Selects no provider columns, unlike loadEncryptionKeys, which joins each key to its provider.
  static const std::string keys_sql = "SELECT ek.id, " + columns("ek", kEncryptionKeyColumns) +
                                      " FROM encryption_keys ek WHERE ek.id = ANY($1::uuid[])";
  VORERERO_TRY(auto keys, selectOwned<EncryptionKey>(q, keys_sql, key_ids, readEncryptionKey));
  for (const auto& p : *providers) {
    for (const auto& [id, key] : keys) {
      if (p->ActiveKeyID && id == *p->ActiveKeyID) p->ActiveKey = std::make_shared<EncryptionKey>(key);
    }
  }
  return providers;
}

namespace {

// Reads the key's columns and then the provider's, the order in which loadEncryptionKeys selects
// them. Keys of the same provider each get their own provider object.
Error readKeyWithProvider(RowReader& r, EncryptionKey& k) {
  VORERERO_RETURN_IF_ERROR(readEncryptionKey(r, k));
  k.KMS = std::make_shared<KMSProvider>();
  return readKMSProvider(r, *k.KMS);
}

}  // namespace

// Because of the join, the condition can use the key's columns as ek or the provider's as kp, such
// as "kp.name = $1". FOR UPDATE OF ek locks the key rows alone, so a caller that also needs the
// provider held has to lock it by itself, as RotateKMSKey does beforehand.
Result<List<EncryptionKey>> loadEncryptionKeys(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                               bool lock) {
  static const std::string select = "SELECT " + columns("ek", kEncryptionKeyColumns) + ", " +
                                    columns("kp", kKMSProviderColumns) +
                                    " FROM encryption_keys ek JOIN kms_providers kp ON kp.id = ek.kms_id";
  return selectRecords<EncryptionKey>(q, select + whereClause(where) + (lock ? " FOR UPDATE OF ek" : ""), params,
                                      readKeyWithProvider);
}

}  // namespace vorerero::conf::detail
