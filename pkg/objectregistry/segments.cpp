// Segments and segment instances: the loads, moves and removals that the
// background tasks use.
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/statements.h"
#include "pkg/objectregistry/tree.h"
#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/transaction.h"

namespace vorerero::objectregistry {

namespace {

using namespace detail;

// One statement in a retried transaction, sent with its BEGIN and COMMIT
// in one round trip.
template <class... A>
Error execRetried(const Context& ctx, const pdb::DB& db, std::string_view sql, const A&... args) {
  return pdb::RunTransactionWithRetry(ctx, db, false, [&](pdb::Tx& tx) {
    tx.Defer(sql, args...);
    return Error{};
  });
}

Result<bool> exists(const Context& ctx, const pdb::DB& db, const std::string& sql, const UUID& bucket,
                    const std::optional<std::string>& region = std::nullopt) {
  VORERERO_TRY(auto rows, region ? db.Query(ctx, sql, bucket, *region) : db.Query(ctx, sql, bucket));
  return !rows.empty();
}

// A failure of the foreign key from an instance to its segment: an instance
// of a segment that is gone, or a segment that an instance still names.
bool instanceReference(const Error& err) {
  return pdb::SQLState(err) == pdb::kForeignKeyViolation &&
         err.Message().find("segment_instances_segment_id_fkey") != std::string::npos;
}

const std::string kInstancesOfBucket =
    "SELECT 1 FROM segment_instances si INNER JOIN segments s ON s.id = si.segment_id WHERE s.virtual_bucket_id = $1";

}  // namespace

Result<Segment> PgRegistry::SegmentByID(const Context& ctx, const std::string& id) const {
  Querier q(ctx, db_);
  VORERERO_TRY(pdb::Rows rows, q.Query("SELECT " + std::string(kSegmentColumns) + " FROM segments WHERE id = $1", id));
  if (rows.empty()) return Unexpected(ErrSegmentNotFound);
  auto segment = std::make_shared<Segment>();
  RowReader r(rows[0], 0);
  VORERERO_RETURN_IF_ERROR(readSegment(r, *segment));
  const std::shared_ptr<Segment> segments[] = {segment};
  VORERERO_RETURN_IF_ERROR(loadSegmentInstances(q, segments));
  return std::move(*segment);
}

Error PgRegistry::DeleteSegment(const Context& ctx, const Segment& segment) const {
  Result<int64_t> n = db_.Exec(ctx, "DELETE FROM segments WHERE id = $1", segment.ID);
  if (!n && instanceReference(n.error())) return errors::Wrap(ErrSegmentHasInstances, n.error().Message());
  if (!n) return n.error();
  if (*n != 1) return pdb::ErrNoRows;
  return {};
}

Result<SegmentInstance> PgRegistry::SegmentInstanceByID(const Context& ctx, const std::string& id) const {
  Querier q(ctx, db_);
  VORERERO_TRY(std::vector<SegmentInstance> found, loadInstances(q, "si.id = $1", id));
  if (found.empty()) return Unexpected(ErrSegmentInstanceNotFound);
  return std::move(found[0]);
}

Outcome<SegmentInstance> PgRegistry::SegmentInstanceForDeletion(const Context& ctx, const std::string& id) const {
  auto loaded = SegmentInstanceByID(ctx, id);
  if (!loaded) return {{}, loaded.error()};
  const SegmentInstance& i = *loaded;
  // The segment's lock orders two deletions of its instances: the second
  // sees the first's mark, so one live copy always remains. The count is
  // a statement after the lock's (each statement sees what committed
  // before it began); the lock goes with it and the mark with the COMMIT,
  // two round trips. No row: the segment is gone.
  Error err = pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
    tx.Defer("SELECT id FROM segments WHERE id = $1 FOR UPDATE", i.SegmentID);
    VORERERO_TRY(pdb::Row row, tx.QueryRow("SELECT (SELECT count(*) FROM segment_instances "
                                           "WHERE id <> $1 AND segment_id = $2 AND tombstone = false) "
                                           "FROM segments WHERE id = $2",
                                           i.ID, i.SegmentID));
    VORERERO_TRY(int64_t live, row.Get<int64_t>(0));
    if (live == 0) return ErrSegmentsOnlyInstance;
    tx.Defer("UPDATE segment_instances SET tombstone = true WHERE id = $1", i.ID);
    return {};
  });
  return {std::move(*loaded), err};
}

Error PgRegistry::SaveSegmentInstance(const Context& ctx, const SegmentInstance& instance) const {
  Error err = pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) {
    deferInsertInstance(tx, instance);
    return Error{};
  });
  if (pdb::SQLState(err) == pdb::kUniqueViolation &&
      err.Message().find("segment_instances_segment_id_virtual_region_id_idx") != std::string::npos) {
    return errors::Wrap(ErrSegmentInstanceExists, err.Message());
  }
  // The segment was deleted meanwhile (its version replaced or deleted).
  if (instanceReference(err)) return errors::Wrap(ErrSegmentNotFound, err.Message());
  return err;
}

Error PgRegistry::DeleteSegmentInstance(const Context& ctx, const SegmentInstance& instance) const {
  // One statement, its own transaction: the shards go in a WITH (the
  // foreign key is checked at the statement's end). When the instance is
  // gone its shards are too, so the shards' removal deletes nothing then.
  VORERERO_TRY(int64_t n, db_.Exec(ctx,
                                   "WITH s AS (DELETE FROM segment_shards WHERE id = ANY($2::uuid[])) "
                                   "DELETE FROM segment_instances WHERE id = $1",
                                   instance.ID, idsOf(instance.Shards)));
  if (n != 1) return ErrSegmentInstanceNotFound;
  return {};
}

Result<bool> PgRegistry::SegmentInstancesUsingBucket(const Context& ctx, const conf::VirtualBucket& bucket) const {
  return exists(ctx, db_, kInstancesOfBucket + " LIMIT 1", bucket.ID);
}

Result<bool> PgRegistry::SegmentInstancesUsingBucketAndRegion(const Context& ctx, const conf::VirtualBucket& bucket,
                                                              const std::string& regionID) const {
  return exists(ctx, db_, kInstancesOfBucket + " AND si.virtual_region_id = $2::uuid LIMIT 1", bucket.ID, regionID);
}

Error PgRegistry::SetObjectExpiryBySegmentInstance(const Context& ctx, const std::string& instanceID,
                                                   TimePoint t) const {
  return execRetried(ctx, db_,
                     "UPDATE objects o SET expiry = $1 FROM object_segments os "
                     "JOIN segments s ON os.segment_id = s.id JOIN segment_instances si ON si.segment_id = s.id "
                     "WHERE os.object_id = o.id AND si.id = $2",
                     t, instanceID);
}

Error PgRegistry::SetSegmentInstanceRegion(const Context& ctx, const std::string& instanceID,
                                           const UUID& regionID) const {
  return execRetried(ctx, db_, "UPDATE segment_instances si SET virtual_region_id = $1 WHERE si.id = $2", regionID,
                     instanceID);
}

Result<std::vector<SegmentInstance>> PgRegistry::GetExpiredSegmentInstances(const Context& ctx, const UUID& regionID,
                                                                            TimePoint cutoff,
                                                                            const InstanceCursor* after,
                                                                            int limit) const {
  const std::string select = "SELECT " + std::string(kSegmentInstanceColumns) +
                             " FROM segment_instances WHERE virtual_region_id = $1 AND created_at < $2 ";
  VORERERO_TRY(pdb::Tx tx, db_.Begin(ctx));
  pdb::Rows rows;
  if (after) {
    VORERERO_TRY(rows, tx.Query(select + "AND (created_at, id) > ($3, $4::uuid) ORDER BY created_at, id LIMIT $5",
                                regionID, cutoff, after->CreatedAt, after->ID, int64_t{limit}));
  } else {
    VORERERO_TRY(rows, tx.Query(select + "ORDER BY created_at, id LIMIT $3", regionID, cutoff, int64_t{limit}));
  }
  VORERERO_RETURN_IF_ERROR(tx.Commit());
  return readRows(rows, readSegmentInstance);
}

}  // namespace vorerero::objectregistry
