/*
 * Builds the SQL that inserts, removes and promotes object versions, and binds its parameters by
 * position. The text is assembled at program start from shared fragments: the plain object insert
 * becomes a CTE of the two larger object statements, and instanceCTEs supplies the instance and
 * shard inserts. objectParams fixes $1 to $16 and extra arguments follow from $17, so statement
 * text and argument order must change together. insertObject, insertObjectWithInstance and
 * deferInsertInstance only queue their statement on the transaction, while the other functions run
 * theirs at once and return the failure themselves.
 */
#include "pkg/objectregistry/statements.h"

#include <fmt/format.h>

namespace vorerero::objectregistry::detail {

namespace {

const std::string kInsertObject = fmt::format(
    "INSERT INTO objects ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
    kObjectColumns);

// The CTEs "i", inserting an instance (id $id, segment $seg, then region,
// config, tombstone and created_at from $rest on), and "sh", inserting its
// shards from the seven arrays that follow.
std::string instanceCTEs(int id, int seg, int rest) {
  // With rest = 19 the region is $19, the config $20, the tombstone $21, created_at $22 and the
  // arrays $23 to $29. A NULL created_at becomes the database's NOW().
  return fmt::format(
      "i AS (INSERT INTO segment_instances ({}) VALUES (${}, ${}, ${}, ${}, ${}, COALESCE(${}::timestamp, NOW()))), "
      "sh AS (INSERT INTO segment_shards ({}) SELECT u.id, ${}, u.region, u.idx, u.size, u.digest, u.bucket, u.key "
      "FROM unnest(${}::uuid[], ${}::uuid[], ${}::int[], ${}::bigint[], ${}::text[], ${}::text[], ${}::text[]) "
      "AS u(id, region, idx, size, digest, bucket, key)) ",
      kSegmentInstanceColumns, id, seg, rest, rest + 1, rest + 2, rest + 3, kSegmentShardColumns, id, rest + 4,
      rest + 5, rest + 6, rest + 7, rest + 8, rest + 9, rest + 10);
}

// Strings in one source file are initialised in the order they are defined, so kInsertObject must
// stay above the statements that embed it. FOR UPDATE holds the segment's row until the
// transaction ends, so no other transaction can tombstone it in between.
const std::string kInsertObjectOnSegment =
    "WITH o AS (" + kInsertObject + ") INSERT INTO object_segments (" + std::string(kObjectSegmentColumns) +
    ") SELECT $1::uuid, 1, s.id, 0, $18::bigint FROM segments s WHERE s.id = $17 AND NOT s.tombstone FOR UPDATE";

// Segment $17, instance $18.. and the link's end byte $30.
const std::string kInsertObjectWithInstance = "WITH o AS (" + kInsertObject + "), s AS (INSERT INTO segments (" +
                                              std::string(kSegmentColumns) + ") VALUES ($17, $2, $8, NULL, false)), " +
                                              instanceCTEs(18, 17, 19) + "INSERT INTO object_segments (" +
                                              std::string(kObjectSegmentColumns) + ") VALUES ($1, 1, $17, 0, $30)";

// The closing SELECT only completes the statement: PostgreSQL runs data-modifying CTEs to the end
// even when nothing reads them.
const std::string kInsertInstance = "WITH " + instanceCTEs(1, 2, 3) + "SELECT 1";

std::optional<UUID> uuidOrNull(const UUID& id) {
  if (id.IsNil()) return std::nullopt;
  return id;
}

// The shards of an instance as the arrays that unnest reads.
struct shardArrays {
  // Element n of every array describes shard n, which is how unnest pairs them. The shard's
  // instance id is not among them, as the statement takes it from the instance's own parameter.
  std::vector<std::string> ids;
  std::vector<UUID> regions;
  std::vector<int> indexes;
  std::vector<int64_t> sizes;
  std::vector<std::optional<std::string>> digests;
  std::vector<std::string> buckets;
  std::vector<std::string> keys;

  explicit shardArrays(const std::vector<SegmentShard>& shards) {
    for (const SegmentShard& s : shards) {
      ids.push_back(s.ID);
      regions.push_back(s.UpstreamRegionID);
      indexes.push_back(s.ShardIndex);
      sizes.push_back(s.Size);
      digests.push_back(nullIfEmpty(s.Digest));
      buckets.push_back(s.BackendBucket);
      keys.push_back(s.BackendKey);
    }
  }
};

Error noShards(const SegmentInstance& i) { return errors::Errorf("segment instance {:?} has no shards", i.ID); }

// o's columns as $1..$16 and extra after them.
template <class... Extra>
std::vector<pdb::Param> objectParams(const ObjectInfo& o, const Extra&... extra) {
  // The order must match kObjectColumns, and the combined statements also reuse $2 (bucket) and $8
  // (size) for the new segment.
  auto p = pdb::detail::Bind(nullIfEmpty(o.ID), uuidOrNull(o.VirtualBucketID), nullIfEmpty(o.Key), o.ModTime,
                             o.VersionID, o.Latest, o.DeleteMarker, o.Size, o.ETag, o.StorageClass, o.OwnerID, o.Expiry,
                             partsJSON(o.Parts), metadataJSON(o.Metadata), extAttrsJSON(o.ExtendedAttrs),
                             nullIfEmpty(o.Checksum), extra...);
  return std::vector<pdb::Param>(p.begin(), p.end());
}

// Runs sql with objectParams.
template <class... Extra>
Result<int64_t> execObject(pdb::Tx& tx, const std::string& sql, const ObjectInfo& o, const Extra&... extra) {
  VORERERO_TRY(pdb::Rows rows, tx.QueryParams(sql, objectParams(o, extra...)));
  // PostgreSQL counts the rows of the outer INSERT, not those of its CTEs, so for
  // kInsertObjectOnSegment this is the number of links made.
  return rows.Affected();
}

// execObject's statement, deferred.
template <class... Extra>
void deferObject(pdb::Tx& tx, const std::string& sql, const ErrorMapper& mapError, const ObjectInfo& o,
                 const Extra&... extra) {
  tx.DeferParams(sql, objectParams(o, extra...), mapError);
}

}  // namespace

const std::string kSelectLatestForUpdate = fmt::format(
    "SELECT {} FROM objects WHERE virtual_bucket_id = $1 AND key = $2 AND latest FOR UPDATE", kObjectColumns);
const std::string kSelectNullVersionForUpdate = fmt::format(
    "SELECT {} FROM objects WHERE virtual_bucket_id = $1 AND key = $2 AND version_id = '' FOR UPDATE", kObjectColumns);

void insertObject(pdb::Tx& tx, const ObjectInfo& o, const ErrorMapper& mapError) {
  deferObject(tx, kInsertObject, mapError, o);
}

// Runs at once rather than deferred, because the count of links is the only sign that the segment
// was missing or tombstoned. The link's end byte is inclusive: a size of 10 gives the range 0 to
// 9.
Error insertObjectOnSegment(pdb::Tx& tx, const ObjectInfo& o, const std::string& segmentID) {
  VORERERO_TRY(int64_t linked, execObject(tx, kInsertObjectOnSegment, o, segmentID, o.Size - 1));
  // The CTE has inserted the object by now even though no link was made, so the caller must roll
  // back to be rid of it.
  if (linked == 0) return pdb::ErrNoRows;
  return {};
}

Error insertObjectWithInstance(pdb::Tx& tx, const ObjectInfo& o, SegmentInstance& i, const ErrorMapper& mapError) {
  if (i.Shards.empty()) return noShards(i);
  // Brings the caller's shards in line with the rows, whose instance id comes from i.ID.
  for (SegmentShard& s : i.Shards) s.SegmentInstanceID = i.ID;
  const shardArrays a(i.Shards);
  deferObject(tx, kInsertObjectWithInstance, mapError, o, i.SegmentID, nullIfEmpty(i.ID), uuidOrNull(i.VirtualRegionID),
              pdb::Json{SegmentConfigJSON(i.Config)}, i.Tombstone, timeOrNull(i.CreatedAt), a.ids, a.regions, a.indexes,
              a.sizes, a.digests, a.buckets, a.keys, o.Size - 1);
  return {};
}

// Empty arrays would insert the instance without any shard rows and raise no error, so the caller
// has to make sure there is a shard.
void deferInsertInstance(pdb::Tx& tx, const SegmentInstance& i) {
  const shardArrays a(i.Shards);
  tx.Defer(kInsertInstance, nullIfEmpty(i.ID), nullIfEmpty(i.SegmentID), uuidOrNull(i.VirtualRegionID),
           pdb::Json{SegmentConfigJSON(i.Config)}, i.Tombstone, timeOrNull(i.CreatedAt), a.ids, a.regions, a.indexes,
           a.sizes, a.digests, a.buckets, a.keys);
}

// Segments are scheduled while o's row and links still exist; a failure there returns before the
// DELETE.
Error removeVersion(const PgRegistry& reg, pdb::Tx& tx, const ObjectInfo& o, const std::string& keep) {
  for (const ObjectSegment& link : o.ObjectSegments) {
    if (link.SegmentID == keep) continue;
    VORERERO_RETURN_IF_ERROR(reg.ScheduleSegmentForDeletion(tx, link.SegmentID, {&o}));
  }
  VORERERO_RETURN_IF_ERROR(tx.Exec("DELETE FROM objects WHERE id = $1", o.ID));
  return {};
}

// Only sets the flag and clears it nowhere, so the key's former latest version must already be
// gone or unmarked. Both arrays need the same length. Of versions modified at 10:00 and 12:00 the
// later one is picked; a key without versions yields no row from the lateral join.
Error promoteNewest(pdb::Tx& tx, const std::vector<UUID>& buckets, const std::vector<std::string>& keys) {
  VORERERO_RETURN_IF_ERROR(tx.Exec(
      "UPDATE objects SET latest = true WHERE id IN (SELECT n.id FROM unnest($1::uuid[], $2::text[]) AS k(bucket, key) "
      "CROSS JOIN LATERAL (SELECT o.id FROM objects o WHERE o.virtual_bucket_id = k.bucket AND o.key = k.key "
      "ORDER BY o.virtual_bucket_id, o.key, o.mod_time DESC LIMIT 1 FOR UPDATE) n)",
      buckets, keys));
  return {};
}

}  // namespace vorerero::objectregistry::detail
