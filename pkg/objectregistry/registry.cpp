/*
 * Builds the registry over a database handle and a task runner, and decides when a segment's
 * stored bytes may go. Deletion is two-step: the segment is marked inside the caller's
 * transaction, and a task scheduled with it does the removal later.
 */
#include "pkg/objectregistry/registry.h"

#include "pkg/objectregistry/statements.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::objectregistry {

std::atomic<std::shared_ptr<PgRegistry>> DefaultRegistry;

Error PgRegistry::Close() const {
  db_.Main().Close();
  return {};
}

Result<std::shared_ptr<PgRegistry>> NewRegistryWithRunner(const Context& ctx, pdb::DB db,
                                                          std::shared_ptr<task::Runner> runner) {
  // DefaultRegistry is not set here; if scheduling fails, the new registry is dropped and the
  // caller gets only the error.
  auto reg = std::make_shared<PgRegistry>(std::move(db), std::move(runner));
  VORERERO_RETURN_IF_ERROR(reg->Runner().Schedule(ctx, std::chrono::system_clock::now() + std::chrono::seconds(70),
                                                  std::string(kPruneDescription),
                                                  std::make_shared<PruneExpiredObjectsTask>()));
  return reg;
}

Error PgRegistry::ScheduleSegmentForDeletion(pdb::Tx& tx, const std::string& segmentID,
                                             const std::vector<const ObjectInfo*>& excluded) const {
  VORERERO_RETURN_IF_ERROR(tx.QueryRow("SELECT id FROM segments WHERE id = $1 FOR UPDATE", segmentID));
  // A statement of its own, after the lock: it sees the links that a
  // transaction which held the lock before has committed or removed.
  std::vector<std::string> ids;
  // An empty list excludes nothing, since <> ALL of an empty array is true. With links from A and
  // B, excluding A counts 1 and keeps the segment; excluding both counts 0 and condemns it.
  for (const ObjectInfo* o : excluded) ids.push_back(o->ID);
  VORERERO_TRY(pdb::Row row,
               tx.QueryRow("SELECT count(*) FROM object_segments os JOIN objects o ON o.id = os.object_id "
                           "WHERE os.segment_id = $1 AND os.object_id <> ALL($2::uuid[])",
                           segmentID, ids));
  VORERERO_TRY(int64_t users, row.Get<int64_t>(0));
  if (users > 0) return {};
  // If a later step fails, this update is still pending in tx, so the caller must roll back.
  VORERERO_RETURN_IF_ERROR(tx.Exec("UPDATE segments SET tombstone = true WHERE id = $1", segmentID));
  VORERERO_TRY(auto t, detail::deleteSegmentTask(segmentID));
  // Reusing tx ties the task to the tombstone: both commit or neither does.
  VORERERO_RETURN_IF_ERROR(runner_->Schedule(task::NewReuseTransactionContext(tx.Ctx(), tx),
                                             std::chrono::system_clock::now(),
                                             fmt::format("Deleting segment - {}", segmentID), t));
  return {};
}

}  // namespace vorerero::objectregistry
