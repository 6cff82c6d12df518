// Package-internal: the columns of each configuration table and the mapping
// of a row to its record. A statement selects a record's columns with
// columns(alias, kXColumns) and reads them back in the same order with
// readX, starting at a column index that the reader advances.
#pragma once

#include <string>
#include <string_view>

#include "pkg/conf/records.h"
#include "pkg/pdb/rows.h"

namespace vorerero::conf::detail {

inline constexpr std::string_view kBackendColumns =
    "id, name, state, restricted, endpoint, protocol, project_id, project_name, user_domain, tenant_domain, "
    "trust_id, secrets_storage_id, created_at";
inline constexpr std::string_view kUpstreamRegionColumns = "id, name, backend_id, created_at";
inline constexpr std::string_view kVirtualRegionColumns =
    "id, name, state, restricted, data_shards, parity_shards, performance_profile, discard_data_shards, is_default, "
    "created_at";
inline constexpr std::string_view kUpstreamBucketColumns =
    "id, name, state, virtual_bucket_id, virtual_region_id, upstream_region_id, created_at";
inline constexpr std::string_view kVirtualBucketColumns =
    "id, name, state, virtual_region_id, versioning, caching, encryption_enabled, created_at";
inline constexpr std::string_view kKMSProviderColumns =
    "id, name, provider_type, provider_metadata, is_default, active_key_id";
inline constexpr std::string_view kEncryptionKeyColumns = "id, master_key_id, created_at, revoked_at, kms_id";

// "a.c1, a.c2, ..." for the columns of list.
std::string columns(std::string_view alias, std::string_view list);

// Reads consecutive columns of one row into fields; keeps the first error.
class RowReader {
 public:
  RowReader(pdb::Row row, int column) : row_(std::move(row)), column_(column) {}

  template <class T>
  RowReader& operator()(T& field) {
    if (!err_) {
      auto v = row_.Get<T>(column_);
      if (v) {
        field = std::move(*v);
      } else {
        err_ = v.error();
      }
    }
    ++column_;
    return *this;
  }
  // True when the column at the reader is NULL (an absent joined record).
  bool Null() const;
  int Column() const { return column_; }
  const Error& Err() const { return err_; }

 private:
  pdb::Row row_;
  int column_;
  Error err_;
};

Error readBackend(RowReader& r, Backend& b);
Error readUpstreamRegion(RowReader& r, UpstreamRegion& u);
Error readVirtualRegion(RowReader& r, VirtualRegion& v);
Error readUpstreamBucket(RowReader& r, UpstreamBucket& u);
Error readVirtualBucket(RowReader& r, VirtualBucket& v);
Error readKMSProvider(RowReader& r, KMSProvider& p);
Error readEncryptionKey(RowReader& r, EncryptionKey& k);

class Querier;

// Inserts of one row with every column of the record.
Error insertBackend(Querier& q, const Backend& b);
Error insertUpstreamRegion(Querier& q, const UpstreamRegion& u);
Error insertVirtualRegion(Querier& q, const VirtualRegion& v);
Error insertRegionLink(Querier& q, const RegionLink& l);
Error insertUpstreamBucket(Querier& q, const UpstreamBucket& u);
// Writes every column of the region's row, by id.
Error updateVirtualRegion(Querier& q, const VirtualRegion& v);

}  // namespace vorerero::conf::detail
