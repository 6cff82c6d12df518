// The prune run: expired versions leave the registry in batches.
#include <set>

#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/statements.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/objectregistry/tree.h"

namespace vorerero::objectregistry {

namespace {

using namespace detail;

const std::string kSelectExpired = fmt::format(
    "SELECT {} FROM objects WHERE expiry <= now() ORDER BY expiry LIMIT {} FOR UPDATE", kObjectColumns, kPruneBatch);

// One batch in tx; the number of versions removed.
Result<int> pruneBatch(const PgRegistry& reg, pdb::Tx& tx, Logger& log) {
  Querier q(tx);
  VORERERO_TRY(std::vector<ObjectInfo> batch, loadObjects(q, kSelectExpired, {}, false));
  if (batch.empty()) return 0;
  std::vector<const ObjectInfo*> all;
  for (const ObjectInfo& o : batch) all.push_back(&o);
  // Each segment once: versions of the batch that share one would each
  // find the others excluded and schedule its deletion again.
  std::set<std::string> segments;
  for (const ObjectInfo& o : batch) {
    if (o.DeleteMarker) continue;
    for (const ObjectSegment& link : o.ObjectSegments) {
      if (!segments.insert(link.SegmentID).second) continue;
      VORERERO_RETURN_IF_ERROR(reg.ScheduleSegmentForDeletion(tx, link.SegmentID, all));
    }
  }
  std::vector<UUID> buckets;
  std::vector<std::string> keys;
  for (const ObjectInfo& o : batch) {
    if (!o.Latest) continue;
    buckets.push_back(o.VirtualBucketID);
    keys.push_back(o.Key);
  }
  // The links go with their versions (ON DELETE CASCADE).
  if (auto r = tx.Exec("DELETE FROM objects WHERE id = ANY($1::uuid[])", idsOf(batch)); !r) {
    log.Error("failed to delete objects", {{"error", r.error().Message()}});
    return Unexpected(r.error());
  }
  if (!buckets.empty()) VORERERO_RETURN_IF_ERROR(promoteNewest(tx, buckets, keys));
  return static_cast<int>(batch.size());
}

// One transaction, not retried: a failed batch is tried again next run.
Result<int> prune(const Context& ctx, const PgRegistry& reg, Logger& log) {
  VORERERO_TRY(pdb::Tx tx, reg.DB().Begin(ctx));
  auto n = pruneBatch(reg, tx, log);
  if (!n) {
    (void)tx.Rollback();  // the batch's failure is what the run reports
    return n;
  }
  VORERERO_RETURN_IF_ERROR(tx.Commit());
  return n;
}

}  // namespace

task::RunResult PruneExpiredObjectsTask::Run(const Context& ctx, task::Runner& runner) {
  auto next = [](int count) {
    const auto now = std::chrono::system_clock::now();
    return task::RunResult{.Task = std::make_shared<PruneExpiredObjectsTask>(),
                           .Description = std::string(kPruneDescription),
                           .At = count == kPruneBatch ? now : now + std::chrono::seconds(60)};
  };
  std::shared_ptr<PgRegistry> reg = DefaultRegistry.load();
  if (!reg) return next(0);
  std::shared_ptr<Logger> log = runner.Logger();
  auto n = prune(ctx, *reg, *log);
  if (!n) {
    log->Error("database transaction failed", {{"error", n.error().Message()}});
    return next(0);
  }
  return next(*n);
}

}  // namespace vorerero::objectregistry
