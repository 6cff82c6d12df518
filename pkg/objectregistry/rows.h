// Package-internal: the columns of the registry's tables, the mapping of a
// row to its record, and the values its inserts bind. A statement selects
// a record's columns with conf::detail::columns(alias, kXColumns) and reads
// them back in the same order with readX from a column index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/conf/query.h"
#include "pkg/conf/rows.h"
#include "pkg/objectregistry/records.h"
#include "pkg/pdb/param.h"

namespace vorerero::objectregistry::detail {

using conf::detail::columns;
using conf::detail::Querier;
using conf::detail::RowReader;

inline constexpr std::string_view kObjectColumns =
    "id, virtual_bucket_id, key, mod_time, version_id, latest, delete_marker, size, etag, storage_class, owner_id, "
    "expiry, parts, metadata, ext_attrs, checksum";
inline constexpr std::string_view kObjectSegmentColumns = "object_id, segment_number, segment_id, start_byte, end_byte";
inline constexpr std::string_view kSegmentColumns = "id, virtual_bucket_id, size, digest, tombstone";
inline constexpr std::string_view kSegmentInstanceColumns =
    "id, segment_id, virtual_region_id, config, tombstone, created_at";
inline constexpr std::string_view kSegmentShardColumns =
    "id, segment_instance_id, upstream_region_id, shard_idx, size, digest, backend_bucket, backend_key";
inline constexpr std::string_view kMultipartUploadColumns =
    "virtual_bucket_id, key, upload_id, initiated, initiator_id, owner_id, storage_class, metadata, upstream_id, "
    "ext_attrs, segment_config";
inline constexpr std::string_view kMultipartUploadPartColumns =
    "virtual_bucket_id, key, upload_id, part_number, mod_time, size, upstream_size, etag, upstream_etag, checksum";

// The number of columns in a list.
constexpr int columnCount(std::string_view list) {
  int n = 1;
  for (char c : list) n += c == ',';
  return n;
}

Error readObject(RowReader& r, ObjectInfo& o);
Error readObjectSegment(RowReader& r, ObjectSegment& s);
Error readSegment(RowReader& r, Segment& s);
Error readSegmentInstance(RowReader& r, SegmentInstance& i);
Error readSegmentShard(RowReader& r, SegmentShard& s);
Error readMultipartUpload(RowReader& r, MultipartUploadInfo& u);
Error readMultipartUploadPart(RowReader& r, MultipartUploadPart& p);

// The columns of ListBucketObjects: the object's identity, time and size.
inline constexpr std::string_view kListedObjectColumns =
    "virtual_bucket_id, key, mod_time, size, etag, storage_class, owner_id";
Error readListedObject(RowReader& r, ObjectInfo& o);

// Every row read from its first column on with read.
template <class T>
Result<std::vector<T>> readRows(const pdb::Rows& rows, Error (*read)(RowReader&, T&)) {
  return pdb::MapRows<T>(rows, [read](const pdb::Row& row) -> Result<T> {
    T v;
    RowReader r(row, 0);
    VORERERO_RETURN_IF_ERROR(read(r, v));
    return v;
  });
}

// Values as the registry writes them: empty text, maps and lists as NULL.
std::optional<std::string> nullIfEmpty(const std::string& s);
std::optional<pdb::Json> metadataJSON(const Metadata& m);
std::optional<pdb::Json> partsJSON(const std::vector<ObjectPart>& parts);
std::optional<pdb::Json> extAttrsJSON(const std::optional<ObjectExtAttrs>& a);
std::optional<TimePoint> timeOrNull(TimePoint t);

// The ids of a list of records, for a "= ANY($n::uuid[])" condition.
template <class T>
std::vector<std::string> idsOf(const std::vector<T>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const T& r : records) ids.push_back(r.ID);
  return ids;
}

}  // namespace vorerero::objectregistry::detail
