/*
 * Replaces soft deletion of objects with real deletion. Up collects the segments that only deleted
 * objects use, deletes those objects, then marks each segment and queues a task to delete it, and
 * finally drops the deleted_at column.
 */
#include <fmt/format.h>

#include <set>

#include "pkg/base/uuid.h"
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

constexpr std::string_view kRetiredTaskType = "7e8bd2f8-4e3b-465c-9d4a-c3ac2462d866";
constexpr std::string_view kDeleteSegmentTaskType = "9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aad";

// Segments that only deleted objects use, found before those objects go.
Result<std::set<UUID>> OrphanedSegments(Tx& tx) {
  // A segment shared by a deleted and a live object is left out; one used by deleted objects alone
  // is returned.
  VORERERO_TRY(auto rows,
               tx.Query("SELECT DISTINCT os.segment_id FROM object_segments os JOIN objects o ON o.id = os.object_id "
                        "WHERE o.deleted_at IS NOT NULL AND NOT EXISTS ("
                        "SELECT 1 FROM object_segments live JOIN objects lo ON lo.id = live.object_id "
                        "WHERE live.segment_id = os.segment_id AND lo.deleted_at IS NULL)"));
  std::set<UUID> ids;
  for (const Row& r : rows) {
    VORERERO_TRY(UUID id, r.Get<UUID>(0));
    ids.insert(id);
  }
  return ids;
}

Error Up(Tx& tx) {
  VORERERO_RETURN_IF_ERROR(tx.Exec("DELETE FROM tasks WHERE type_id = $1", kRetiredTaskType));
  // Has to come before the delete, which removes the links this query reads.
  VORERERO_TRY(auto orphans, OrphanedSegments(tx));
  // The cascade removes their object_segments rows.
  VORERERO_RETURN_IF_ERROR(tx.Exec("DELETE FROM objects WHERE deleted_at IS NOT NULL"));
  for (const UUID& seg : orphans) {
    if (auto r = tx.Exec("UPDATE segments SET tombstone = true WHERE id = $1", seg); !r) return r.error();
    std::string id = seg.String();
    // The doubled braces are fmt escapes, so the data reads {"SegmentID":"...", "RetryCounter":0}.
    VORERERO_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data) "
                "VALUES ($1, $2, $3, 'Delete Segment', $4, 0, NOW(), $5)",
                UUID::NewRandom(), kDeleteSegmentTaskType, UUID(), fmt::format("Deleting segment - {}", id),
                Bytes{fmt::format("{{\"SegmentID\":\"{}\", \"RetryCounter\":0}}", id)}));
  }
  // The unique index waits until the deleted rows are gone, as they could share a bucket, key and
  // version with a live one.
  return ExecAll(tx, {"ALTER TABLE objects DROP COLUMN deleted_at",
                      "CREATE UNIQUE INDEX objects_virtual_bucket_id_key_version_id_idx "
                      "ON objects (virtual_bucket_id, key, version_id)"});
}

}  // namespace

Migration M17DeleteObjectUpdate() { return {17, "delete_object_update", Up, NoOp}; }

}  // namespace vorerero::pdb::migrate
