/*
 * Maps configuration records to table rows and back, purely by position. The read functions take
 * columns from a RowReader in the order of the matching column list in rows.h, and the insert
 * functions bind arguments in the order of their own SQL column list. A new column therefore has
 * to go into the list, the reader and the statements at the same place. Each function handles one
 * record and leaves transactions and joins to its caller.
 */
#include "pkg/conf/rows.h"

#include <algorithm>

#include "pkg/conf/json.h"
#include "pkg/conf/query.h"

namespace vorerero::conf::detail {

// With alias "b", the list "id, name" gives "b.id, b.name": the first comma is at 2, so "id" is
// cut, and the next name starts at 3 with a space that is stripped. An empty list gives an empty
// string.
std::string columns(std::string_view alias, std::string_view list) {
  std::string out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    // The last name has no comma after it; ending at the list's size makes the next start pass the
    // end and stops the loop.
    if (end == std::string_view::npos) end = list.size();
    std::string_view name = list.substr(start, end - start);
    while (name.starts_with(' ')) name.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(name);
    start = end + 1;
  }
  return out;
}

// Does not advance the reader, so a caller can test a joined record's first column and then still
// read the record from it. A column that cannot be fetched counts as not NULL.
bool RowReader::Null() const {
  auto raw = row_.Raw(column_);
  return raw && !raw->has_value();
}

// On failure the fields before the bad column are already overwritten and the later ones keep
// their old values, so b is not usable then. The same holds for the other readers.
Error readBackend(RowReader& r, Backend& b) {
  r(b.ID)(b.Name)(b.State)(b.Restricted)(b.Endpoint)(b.Protocol)(b.ProjectID)(b.ProjectName)(b.UserDomain)(
      b.TenantDomain)(b.TrustID)(b.SecretsStorageID)(b.CreatedAt);
  return r.Err();
}

Error readUpstreamRegion(RowReader& r, UpstreamRegion& u) {
  r(u.ID)(u.Name)(u.BackendID)(u.CreatedAt);
  return r.Err();
}

Error readVirtualRegion(RowReader& r, VirtualRegion& v) {
  r(v.ID)(v.Name)(v.State)(v.Restricted)(v.DataShards)(v.ParityShards)(v.PerformanceProfile)(v.DiscardDataShards)(
      v.Default)(v.CreatedAt);
  return r.Err();
}

Error readUpstreamBucket(RowReader& r, UpstreamBucket& u) {
  r(u.ID)(u.Name)(u.State)(u.VirtualBucketID)(u.VirtualRegionID)(u.UpstreamRegionID)(u.CreatedAt);
  return r.Err();
}

Error readVirtualBucket(RowReader& r, VirtualBucket& v) {
  r(v.ID)(v.Name)(v.State)(v.VirtualRegionID)(v.Versioning)(v.Caching)(v.EncryptionEnabled)(v.CreatedAt);
  return r.Err();
}

Error readKMSProvider(RowReader& r, KMSProvider& p) {
  std::string metadata;
  r(p.ID)(p.Name)(p.ProviderType)(metadata)(p.Default)(p.ActiveKeyID);
  // Must come before the parse: after a failed read metadata may still be empty, and a JSON error
  // would hide the real one.
  if (r.Err()) return r.Err();
  VORERERO_TRY(auto m, KMSProviderMetadataFromJSON(metadata));
  // Set only once the JSON has parsed, although the plain fields of p are filled by then.
  p.ProviderMetadata = std::move(m);
  return {};
}

Error readEncryptionKey(RowReader& r, EncryptionKey& k) {
  r(k.ID)(k.MasterKeyID)(k.CreatedAt)(k.RevokedAt)(k.KMSID);
  return r.Err();
}

// The placeholders $1 to $13 follow the argument order, so swapping two arguments of like type
// would store them in each other's columns without an error.
Error insertBackend(Querier& q, const Backend& b) {
  return q.Exec(
      "INSERT INTO backends (id, name, state, restricted, endpoint, protocol, project_id, project_name, user_domain, "
      "tenant_domain, trust_id, secrets_storage_id, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
      b.ID, b.Name, b.State, b.Restricted, b.Endpoint, b.Protocol, b.ProjectID, b.ProjectName, b.UserDomain,
      b.TenantDomain, b.TrustID, b.SecretsStorageID, b.CreatedAt);
}

Error insertUpstreamRegion(Querier& q, const UpstreamRegion& u) {
  return q.Exec("INSERT INTO upstream_regions (id, name, backend_id, created_at) VALUES ($1, $2, $3, $4)", u.ID, u.Name,
                u.BackendID, u.CreatedAt);
}

Error insertVirtualRegion(Querier& q, const VirtualRegion& v) {
  return q.Exec(
      "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, performance_profile, "
      "discard_data_shards, is_default, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      v.ID, v.Name, v.State, v.Restricted, v.DataShards, v.ParityShards, v.PerformanceProfile, v.DiscardDataShards,
      v.Default, v.CreatedAt);
}

Error insertRegionLink(Querier& q, const RegionLink& l) {
  return q.Exec(
      "INSERT INTO region_links (id, upstream_region_id, virtual_region_id, created_at) VALUES ($1, $2, $3, $4)", l.ID,
      l.UpstreamRegionID, l.VirtualRegionID, l.CreatedAt);
}

Error insertUpstreamBucket(Querier& q, const UpstreamBucket& u) {
  return q.Exec(
      "INSERT INTO upstream_buckets (id, name, state, virtual_bucket_id, virtual_region_id, upstream_region_id, "
      "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      u.ID, u.Name, u.State, u.VirtualBucketID, u.VirtualRegionID, u.UpstreamRegionID, u.CreatedAt);
}

// Takes its arguments in the same order as insertVirtualRegion, with the id as $1 in the WHERE
// clause. created_at is overwritten too, so v should be a fully loaded record. An id that matches
// no row is not an error: the UPDATE succeeds with zero rows and Exec discards the result.
Error updateVirtualRegion(Querier& q, const VirtualRegion& v) {
  return q.Exec(
      "UPDATE virtual_regions SET name = $2, state = $3, restricted = $4, data_shards = $5, parity_shards = $6, "
      "performance_profile = $7, discard_data_shards = $8, is_default = $9, created_at = $10 WHERE id = $1",
      v.ID, v.Name, v.State, v.Restricted, v.DataShards, v.ParityShards, v.PerformanceProfile, v.DiscardDataShards,
      v.Default, v.CreatedAt);
}

}  // namespace vorerero::conf::detail
