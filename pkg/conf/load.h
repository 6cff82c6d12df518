// Package-internal: the loaders of records with the relations each
// operation needs. A loader runs one statement for the records and one per
// relation level, whatever the number of records; relation lists come in a
// fixed order (upstream regions of a region in link order, which is shard
// order). Every record reached through a relation is an object of its own.
//
// `where` is a condition written in this package (never input) on the
// loader's alias; its values are bound from params. Errors of the database
// come back unchanged.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/conf/query.h"
#include "pkg/conf/records.h"

namespace vorerero::conf::detail {

template <class T>
using List = std::vector<std::shared_ptr<T>>;

struct RegionRelations {
  bool upstream_regions = false;                 // through region_links
  bool backends = false;                         // of those upstream regions
  bool upstream_region_virtual_regions = false;  // each upstream region's own list
  bool upstream_buckets = false;                 // the upstream buckets placed in the region
};

// Virtual regions (alias vr); lock adds FOR UPDATE.
Result<List<VirtualRegion>> loadVirtualRegions(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                               RegionRelations rel, bool lock = false);
// Fills the UpstreamRegions of regions (by id; several objects may share one).
Error attachUpstreamRegions(Querier& q, const std::vector<VirtualRegion*>& regions, bool backends,
                            bool their_virtual_regions);
Error attachUpstreamBuckets(Querier& q, const std::vector<VirtualRegion*>& regions);

struct BackendRelations {
  bool upstream_buckets = false;                 // placed in the backend's virtual regions
  bool upstream_bucket_virtual_buckets = false;  // and each one's virtual bucket
};

// Backends (alias b), each with its upstream regions, their virtual regions
// and those regions' upstream regions (without backends).
Result<List<Backend>> loadBackends(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                   BackendRelations rel = {});

struct BucketRelations {
  // Upstream buckets (each with its virtual region, that region's upstream
  // regions and their backends, and its upstream region), and the bucket's
  // virtual region (with its upstream regions and their backends and every
  // upstream bucket placed in it).
  bool related = true;
  bool used_keys = false;  // the keys of all used-key rows
};

// Virtual buckets (alias vb).
Result<List<VirtualBucket>> loadVirtualBuckets(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                               BucketRelations rel, bool lock = false);

// KMS providers (alias kp) with their active keys.
Result<List<KMSProvider>> loadKMSProviders(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                           bool lock = false);
// Encryption keys (alias ek) with their providers (alias kp).
Result<List<EncryptionKey>> loadEncryptionKeys(Querier& q, std::string_view where, std::span<const pdb::Param> params,
                                               bool lock = false);

// The first record, or not_found when there is none.
template <class T>
Result<std::shared_ptr<T>> firstOf(Result<List<T>> list, const Error& not_found) {
  if (!list) return Unexpected(list.error());
  if (list->empty()) return Unexpected(not_found);
  return list->front();
}

// The first record for a read outside a transaction: not_found as it is,
// other failures as "SELECT query failed: ...".
template <class T>
Result<T> readOne(Result<List<T>> list, const Error& not_found) {
  if (!list) return Unexpected(selectFailed(list.error()));
  if (list->empty()) return Unexpected(not_found);
  return *list->front();
}

}  // namespace vorerero::conf::detail
