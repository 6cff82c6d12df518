#include "pkg/objectregistry/register_object.h"

#include <algorithm>

#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/statements.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/objectregistry/tree.h"
#include "pkg/objectregistry/version_id.h"
#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/transaction.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::objectregistry {

namespace {

using namespace detail;

constexpr std::string_view kLatestIndex = "objects_virtual_bucket_id_key_latest_idx";
constexpr std::string_view kVersionIndex = "objects_virtual_bucket_id_key_version_id_idx";

bool violates(const Error& err, std::string_view index) {
  return pdb::SQLState(err) == pdb::kUniqueViolation && err.Message().find(index) != std::string::npos;
}

// Another registration of the key made its version latest first. Usually
// the latest index says so; but when the winner's row reaches the indexes
// while this insert is between them, a null version meets the winner's in
// the version index instead.
bool lostLatestRace(const Error& err, bool nullVersion) {
  return violates(err, kLatestIndex) || (nullVersion && violates(err, kVersionIndex));
}

// Whether the latest version (none, or the row locked for update) lets
// the write go ahead. A key without a latest row is locked by nothing: of
// two writes that find it empty, the second meets the first's row in the
// latest index, and its rerun sees that row here.
Error checkCondition(const WriteCondition& c, const std::vector<ObjectInfo>& latest) {
  return c.HeldBy(latest.empty() || latest[0].DeleteMarker ? nullptr : &latest[0]);
}

}  // namespace

Error WriteCondition::HeldBy(const ObjectInfo* current) const {
  if (mustNotExist && current) return ErrPreconditionFailed;
  if (!etag && !modTime) return {};
  if (!current) return ErrObjectNotFound;
  if (etag && current->ETag != *etag) return ErrPreconditionFailed;
  if (modTime && current->ModTime != *modTime) return ErrPreconditionFailed;
  return {};
}

Error PgRegistry::AdmitWrite(const Context& ctx) const {
  // A write the background work cannot take in time is refused whole (the
  // client may try again), never half made.
  return runner_->AdmitWork(ctx) ? Error() : ErrTaskBacklogFull;
}

Result<RegisterVirtualObjectTransaction> PgRegistry::RegisterVirtualObject(const Context& ctx,
                                                                           const ObjectArgs& args) const {
  VORERERO_RETURN_IF_ERROR(AdmitWrite(ctx));  // before any data is written
  ObjectInfo o{
      .ID = UUID::NewRandom().String(), .VirtualBucketID = args.Bucket.ID, .Key = args.Name, .Metadata = args.Metadata};
  RegisterVirtualObjectTransaction tx(ctx, *this, std::move(o), false, args.IsCopyAction);
  tx.SetBucketCaching(args.Bucket.Caching);
  return tx;
}

Error RegisterVirtualObjectTransaction::Commit() {
  return pdb::RunTransactionWithRetry(ctx, reg.DB(), false, [this](pdb::Tx& tx) { return commitBody(tx); });
}

Error RegisterVirtualObjectTransaction::scheduleUploadProcessing(pdb::Tx& tx) {
  // The copy itself, when processing would only schedule it: the same
  // row the processing task would write later, now in this transaction.
  if (ScheduledTask copy = uploadCopyTask(newSegmentInstance, bucketCaching, isCopyAction); copy.Task) {
    VORERERO_RETURN_IF_ERROR(reg.Runner().Schedule(task::NewReuseTransactionContext(tx.Ctx(), tx),
                                                   std::chrono::system_clock::now(), copy.Description, copy.Task));
    return {};
  }
  VORERERO_TRY(auto t, objectUploadProcessingTask(object.ID, object.VirtualBucketID, object.Key, newSegmentInstance.ID,
                                                  isCopyAction));
  const std::string description =
      fmt::format("Uploaded object processing {} ({}/{})", object.ID, object.VirtualBucketID.String(), object.Key);
  VORERERO_RETURN_IF_ERROR(reg.Runner().Schedule(task::NewReuseTransactionContext(tx.Ctx(), tx),
                                                 std::chrono::system_clock::now(), description, t));
  return {};
}

Error RegisterVirtualObjectTransaction::commitBody(pdb::Tx& tx) {
  Querier q(tx);
  const bool newData = existingSegmentID.empty() && !object.DeleteMarker;
  if (newData) VORERERO_RETURN_IF_ERROR(scheduleUploadProcessing(tx));

  VORERERO_TRY(std::vector<ObjectInfo> latest,
               loadObjects(q, kSelectLatestForUpdate, params(object.VirtualBucketID, object.Key), false));
  VORERERO_RETURN_IF_ERROR(checkCondition(condition, latest));

  // The version's time is after the latest's even when this process's
  // clock is behind the one that registered it (or stepped back): the
  // newest mod_time is what a GET reads as the current version.
  object.Latest = true;
  object.ModTime = nowNanos();
  if (!latest.empty()) object.ModTime = std::max(object.ModTime, latest[0].ModTime + 1000);
  object.VersionID.clear();
  if (versioned) {
    VORERERO_TRY(object.VersionID, generateObjectVersionID(object));
  }

  if (!latest.empty()) {
    ObjectInfo& old = latest[0];
    std::optional<ObjectInfo> replaced;
    if (!versioned && old.VersionID.empty()) {
      replaced = std::move(old);
    } else {
      VORERERO_RETURN_IF_ERROR(tx.Exec("UPDATE objects SET latest = false WHERE id = $1", old.ID));
      if (!versioned) {
        VORERERO_TRY(std::vector<ObjectInfo> nulls,
                     loadObjects(q, kSelectNullVersionForUpdate, params(object.VirtualBucketID, object.Key), false));
        if (!nulls.empty()) replaced = std::move(nulls[0]);
      }
    }
    // A replaced latest row is deleted, not demoted: the end is the same.
    if (replaced) VORERERO_RETURN_IF_ERROR(removeVersion(reg, tx, *replaced, existingSegmentID));
  }
  VORERERO_RETURN_IF_ERROR(insertVersion(tx));
  // With the COMMIT, after the version's insert.
  if (completesUpload) tx.Defer(kDeleteUpload, object.VirtualBucketID, object.Key, object.ID);
  return {};
}

Error RegisterVirtualObjectTransaction::insertVersion(pdb::Tx& tx) {
  // A lost race is found by the insert, which for a new version goes with
  // the COMMIT (one round trip for both) and answers there.
  auto lost = [nullVersion = object.VersionID.empty()](Error err) -> Error {
    if (lostLatestRace(err, nullVersion)) return pdb::TransactionRetryRequiredErr{err};
    return err;
  };
  if (object.DeleteMarker) {
    insertObject(tx, object, lost);
    return {};
  }
  if (existingSegmentID.empty()) {
    newSegmentInstance.SegmentID = UUID::NewRandom().String();
    return insertObjectWithInstance(tx, object, newSegmentInstance, lost);
  }
  return lost(insertObjectOnSegment(tx, object, existingSegmentID));
}

}  // namespace vorerero::objectregistry
