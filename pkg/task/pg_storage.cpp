#include "pkg/task/pg_storage.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/transaction.h"
#include "pkg/reqtrace/reqtrace.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::task {

namespace {

// Within this time of the newest runner registration every runner may
// claim any due task.
constexpr std::chrono::seconds kSpreadSettle{180};

// Put in a statement of the runner's bookkeeping (claims, finishes,
// heartbeats): its transaction then commits without waiting for the WAL
// flush (SET LOCAL synchronous_commit = off, also for a statement that is
// its own transaction). A crash may lose such a commit, and only a suffix of
// the WAL: a lost claim or finish leaves the task waiting or in progress, so
// it runs again, as a task of a runner that died always could; anything a
// task wrote synchronously after it is flushed with it.
constexpr std::string_view kBookkeepingCommit = "set_config('synchronous_commit', 'off', true)";

// Empty texts, zero times and empty data are written as NULL, which the
// NOT NULL columns reject.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
std::optional<TimePoint> nonZero(TimePoint t) {
  if (t == TimePoint()) return std::nullopt;
  return t;
}
std::optional<pdb::Bytes> nonEmptyData(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return pdb::Bytes{s};
}

template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

Result<Info> infoFromRow(const pdb::Row& row) {
  Info info;
  VORERERO_TRY(info.TaskID, row.Get<UUID>("id"));
  VORERERO_TRY(info.TypeID, row.Get<UUID>("type_id"));
  VORERERO_TRY(info.Name, row.Get<std::string>("name"));
  VORERERO_TRY(info.Description, row.Get<std::string>("description"));
  VORERERO_TRY(info.State, row.Get<int64_t>("state"));
  VORERERO_TRY(info.Timeout, row.Get<TimePoint>("timeout"));
  VORERERO_TRY(info.RequestID, row.Get<std::string>("request_id"));
  VORERERO_TRY(pdb::Bytes data, row.Get<pdb::Bytes>("data"));
  info.Data = std::move(data.data);
  return info;
}

// Runs body on the caller's transaction when ctx carries one, else in a
// transaction of its own: one attempt, no post-commit callbacks. A body
// that sets abandon has met a failure it counts as success; its own
// transaction is then rolled back, since it can no longer commit.
Error onTransaction(const Context& ctx, const pdb::DB& db, const std::function<Error(pdb::Tx&, bool& abandon)>& body) {
  bool abandon = false;
  if (pdb::Tx* tx = existingTransactionFromContext(ctx)) return body(*tx, abandon);
  VORERERO_TRY(pdb::Tx tx, db.Begin(ctx));
  VORERERO_RETURN_IF_ERROR(body(tx, abandon));
  if (abandon) return tx.Rollback();
  return tx.Commit();
}

}  // namespace

std::shared_ptr<PgStorage> NewPostgresStorage(pdb::DB db, std::shared_ptr<Clock> clock) {
  return std::make_shared<PgStorage>(std::move(db), std::move(clock));
}

int64_t spreadSlot(int hour, int minute, int64_t position, int64_t count) {
  return (static_cast<int64_t>(hour) * 100 + minute + position) % count;
}

Error PgStorage::SaveRunner(const Context& ctx, const UUID& runnerID, const std::string& name) {
  return errorOf(db_.Exec(ctx, "INSERT INTO runners (id, name, heartbeat) VALUES ($1, $2, $3)", runnerID,
                          nonEmpty(name), clock_->Now()));
}

Error PgStorage::PingRunner(const Context& ctx, const UUID& runnerID, const std::string& name) {
  VORERERO_TRY(int64_t updated, db_.Exec(ctx,
                                         std::string("UPDATE runners SET heartbeat = $1 WHERE id = $2 AND ") +
                                             std::string(kBookkeepingCommit) + " IS NOT NULL",
                                         clock_->Now(), runnerID));
  if (updated > 0) return {};
  // Declared dead and removed meanwhile: register again.
  return SaveRunner(ctx, runnerID, name);
}

Result<std::vector<Info>> PgStorage::AcquireTasks(const Context& ctx, const UUID& runnerID, TimePoint now, int limit) {
  // One statement, its own transaction (no BEGIN or COMMIT round trip). The
  // runner's row is held (FOR KEY SHARE) until the claim commits, so that a
  // reset removing it either waits and then frees these claims too, or
  // comes first and the claim finds no row. The spread rule applies once
  // the newest registration is older than kSpreadSettle; the slot's local
  // time comes from the runner's clock. The due rows are locked and taken
  // in one UPDATE, which finds them by their ids through the primary key (a
  // join to the locked rows may plan, from statistics older than the
  // queue's churn, as a scan of every task); the runner's row is joined to
  // what it returned, so one row with no task says "nothing due" and no row
  // at all "no such runner". RETURNING gives no order, so the due order is
  // restored below.
  static constexpr std::string_view kClaim =
      "WITH me AS (SELECT r.position, r.count, r.newest FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY id) AS position, "
      "COUNT(*) OVER () AS count, MAX(created_at) OVER () AS newest FROM runners) r "
      "JOIN (SELECT id FROM runners WHERE id = $1 FOR KEY SHARE) m ON m.id = r.id), "
      "c AS (SELECT t.id FROM tasks t, me WHERE t.state = $3 AND t.timeout <= $4 AND (me.newest >= $5 OR "
      "('x' || substring(t.id::text from 1 for 3))::bit(12)::int % me.count = ($6 + me.position) % me.count) "
      "ORDER BY t.timeout ASC LIMIT $7 FOR UPDATE OF t), "
      "u AS (UPDATE tasks t SET runner_id = $1, state = $2 WHERE t.id = ANY(ARRAY(SELECT id FROM c)) "
      "RETURNING t.id, t.type_id, t.name, t.description, t.state, t.timeout, t.request_id, t.data) "
      "SELECT u.*, ";
  const TimePoint clockNow = clock_->Now();
  const std::time_t t = std::chrono::system_clock::to_time_t(clockNow);
  std::tm local{};
  localtime_r(&t, &local);
  const int64_t minuteOfDay = int64_t{local.tm_hour} * 100 + local.tm_min;
  const TimePoint settled = clockNow - std::chrono::duration_cast<TimePoint::duration>(kSpreadSettle);
  Result<pdb::Rows> rows;
  // A deadlock or serialization failure repeats the claim, as a retried
  // transaction would.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rows = db_.Query(ctx, std::string(kClaim) + std::string(kBookkeepingCommit) + " FROM me LEFT JOIN u ON true",
                     runnerID, StateInProgress, StateWaiting, now, settled, minuteOfDay, limit);
    if (rows) break;
    const std::string state = pdb::SQLState(rows.error());
    if (state != pdb::kSerializationFailure && state != pdb::kDeadlockDetected) break;
  }
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return Unexpected(pdb::ErrNoRows);
  std::vector<Info> claimed;
  for (const pdb::Row& row : *rows) {
    VORERERO_TRY(std::optional<UUID> id, row.Get<std::optional<UUID>>("id"));
    if (!id) continue;  // the runner's row without a task
    VORERERO_TRY(Info info, infoFromRow(row));
    info.State = StateWaiting;  // as it was selected
    claimed.push_back(std::move(info));
  }
  std::stable_sort(claimed.begin(), claimed.end(), [](const Info& a, const Info& b) { return a.Timeout < b.Timeout; });
  return claimed;
}

Error PgStorage::FinishTask(const Context& ctx, const UUID& runnerID, const UUID& taskID) {
  VORERERO_TRY(int64_t deleted, db_.Exec(ctx, "DELETE FROM tasks WHERE state = $1 AND id = $2 AND runner_id = $3",
                                         StateInProgress, taskID, runnerID));
  if (deleted != 1) return TaskNotInProgressErr{taskID};
  return {};
}

Result<std::vector<UUID>> PgStorage::FinishTasks(const Context& ctx, const UUID& runnerID,
                                                 const std::vector<UUID>& taskIDs) {
  // Only this runner's: a row another runner took over after this one was
  // declared dead is that runner's to finish or reschedule. The guards
  // filter the rows the primary key finds: IS NOT DISTINCT FROM (= on these
  // NOT NULL columns) matches no index, so no plan scans the state or runner
  // index instead, which every claim fills with dead entries and which
  // statistics taken before that churn make look cheap.
  VORERERO_TRY(pdb::Rows rows, db_.Query(ctx,
                                         std::string("DELETE FROM tasks WHERE id = ANY($2::uuid[]) AND state IS NOT "
                                                     "DISTINCT FROM $1 AND runner_id IS NOT DISTINCT FROM $3 AND ") +
                                             std::string(kBookkeepingCommit) + " IS NOT NULL RETURNING id",
                                         StateInProgress, taskIDs, runnerID));
  return pdb::MapRows<UUID>(rows, [](const pdb::Row& row) { return row.Get<UUID>(0); });
}

Result<Info> PgStorage::SaveTask(const Context& ctx, const Info& info, const std::string& data, bool unique,
                                 bool update, const Info* previous, const UUID& runnerID) {
  const UUID unassigned;
  std::string requestID;
  if (const std::string* id = ctx.Value(reqtrace::RequestIDKey)) requestID = *id;
  static constexpr std::string_view kInsert =
      "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data, request_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
  if (!update && !unique) {
    if (pdb::Tx* tx = existingTransactionFromContext(ctx)) {
      // Its failure would stand on the caller's transaction anyway: the
      // row travels with the caller's next statement (a registration's
      // look-up of the latest version), one round trip fewer.
      tx->Defer(kInsert, info.TaskID, info.TypeID, unassigned, nonEmpty(info.Name), nonEmpty(info.Description),
                info.State, nonZero(info.Timeout), nonEmptyData(data), requestID);
      return info;
    }
    // One statement is its own transaction (no BEGIN or COMMIT round
    // trip). Scheduled by a running task it is bookkeeping (kTaskRunKey).
    static const std::string kBookkeepingInsert =
        "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data, request_id) "
        "SELECT $1::uuid, $2::uuid, $3::uuid, $4::text, $5::text, $6::bigint, $7::timestamp, $8::bytea, $9::text "
        "WHERE " +
        std::string(kBookkeepingCommit) + " IS NOT NULL";
    const bool* inRun = ctx.Value(kTaskRunKey);
    VORERERO_RETURN_IF_ERROR(
        errorOf(db_.Exec(ctx, inRun && *inRun ? std::string_view(kBookkeepingInsert) : kInsert, info.TaskID,
                         info.TypeID, unassigned, nonEmpty(info.Name), nonEmpty(info.Description), info.State,
                         nonZero(info.Timeout), nonEmptyData(data), requestID)));
    return info;
  }
  Error err = onTransaction(ctx, db_, [&](pdb::Tx& tx, bool& abandon) -> Error {
    if (!update) {
      // A unique type: its row is looked for and written under
      // SERIALIZABLE, synchronously (no task's rerun would write it again).
      VORERERO_RETURN_IF_ERROR(tx.Exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"));
      VORERERO_TRY(pdb::Row live, tx.QueryRow("SELECT count(*) FROM tasks WHERE type_id = $1 AND state != $2",
                                              info.TypeID, int64_t{2}));
      VORERERO_TRY(int64_t n, live.Get<int64_t>(0));
      if (n > 0) return {};  // already scheduled
      auto inserted =
          tx.Exec(kInsert, info.TaskID, info.TypeID, unassigned, nonEmpty(info.Name), nonEmpty(info.Description),
                  info.State, nonZero(info.Timeout), nonEmptyData(data), requestID);
      // A concurrent schedule of the same type won. On a caller's
      // transaction (which the failure has aborted) the failure stands, so
      // that a retried caller's transaction runs again instead of losing
      // the task or its own work.
      if (!inserted && !existingTransactionFromContext(ctx) &&
          pdb::SQLState(inserted.error()) == pdb::kSerializationFailure) {
        abandon = true;
        return {};
      }
      return errorOf(inserted);
    }
    TimePoint due = info.Timeout;
    // The row is rewritten only while this runner holds it: a runner
    // declared dead while alive must not overwrite the row, or the
    // reschedule, of the runner that took the task over.
    VORERERO_TRY(pdb::Rows held,
                 tx.Query("SELECT timeout, runner_id, state FROM tasks WHERE id = $1 FOR UPDATE", info.TaskID));
    if (held.empty()) return pdb::ErrNoRows;
    VORERERO_TRY(UUID holder, held[0].Get<UUID>(1));
    VORERERO_TRY(int64_t state, held[0].Get<int64_t>(2));
    if (holder != runnerID || state != StateInProgress) return TaskNotInProgressErr{info.TaskID};
    if (previous) {
      VORERERO_TRY(TimePoint stored, held[0].Get<TimePoint>(0));
      // A reschedule during the run wins when it is earlier.
      if (stored != previous->Timeout && stored < due) due = stored;
    }
    VORERERO_TRY(int64_t updated,
                 tx.Exec("UPDATE tasks SET type_id = $2, name = $3, description = $4, state = $5, timeout = $6, "
                         "data = $7, runner_id = $8, request_id = '' WHERE id = $1 AND runner_id = $9",
                         info.TaskID, info.TypeID, nonEmpty(info.Name), nonEmpty(info.Description), StateWaiting,
                         nonZero(due), nonEmptyData(data), unassigned, runnerID));
    if (updated == 0) return pdb::ErrNoRows;
    return {};
  });
  if (err) return Unexpected(err);
  return info;
}

Error PgStorage::RescheduleTask(const Context& ctx, const UUID& taskID, TimePoint time) {
  VORERERO_TRY(pdb::Tx tx, db_.Begin(ctx));
  VORERERO_TRY(int64_t updated,
               tx.Exec("UPDATE tasks SET timeout = $1, runner_id = CASE WHEN state = $5 THEN runner_id ELSE $2 END "
                       "WHERE id = $3 AND state IN ($4, $5)",
                       nonZero(time), UUID(), taskID, StateWaiting, StateInProgress));
  if (updated == 0) return errors::New("no such task");
  return tx.Commit();
}

Error PgStorage::ResetTasks(const Context& ctx, std::chrono::nanoseconds timeout) {
  const TimePoint threshold = clock_->Now() - std::chrono::duration_cast<TimePoint::duration>(timeout);
  VORERERO_TRY(pdb::Tx tx, db_.Begin(ctx));
  VORERERO_TRY(pdb::Rows dead, tx.Query("SELECT id FROM runners WHERE heartbeat < $1", threshold));
  for (const pdb::Row& row : dead) {
    VORERERO_TRY(UUID id, row.Get<UUID>(0));
    // The row goes first, and only while still silent: a heartbeat that
    // arrived meanwhile keeps the runner, and a claim in flight finishes
    // before the runner's tasks are freed (it holds the row).
    VORERERO_TRY(int64_t removed, tx.Exec("DELETE FROM runners WHERE id = $1 AND heartbeat < $2", id, threshold));
    if (removed == 0) continue;
    VORERERO_RETURN_IF_ERROR(
        tx.Exec("UPDATE tasks SET state = $1, runner_id = $2 WHERE runner_id = $3", StateWaiting, UUID(), id));
  }
  return tx.Commit();
}

Error PgStorage::ReleaseTasks(const Context& ctx, const UUID& runnerID) {
  return pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
    return errorOf(
        tx.Exec("UPDATE tasks SET runner_id = $1, state = $2 WHERE runner_id = $3", UUID(), StateWaiting, runnerID));
  });
}

Result<int64_t> PgStorage::CountWaitingTasks(const Context& ctx, TimePoint now) {
  VORERERO_TRY(pdb::Row row,
               db_.QueryRow(ctx, "SELECT count(*) FROM tasks WHERE state = $1 AND timeout <= $2", StateWaiting, now));
  return row.Get<int64_t>(0);
}

Error PgStorage::DeleteAllTasks(const Context& ctx) { return errorOf(db_.Exec(ctx, "DELETE FROM tasks")); }

}  // namespace vorerero::task
