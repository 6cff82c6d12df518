/*
 * Keeps sync jobs as rows of a PostgreSQL table and hands them to workers one at a time. Each
 * operation runs in a transaction that may be retried, so its lambda has to give the same result
 * when run again. Reserving and updating share one pattern: lock the row, read it together with
 * the clock, change the copy in memory and write the whole record back before the lock is
 * released. The time comes from the database unless a fixed clock was passed in.
 */
#include "internal/synceng/job_service.h"

#include "pkg/pdb/transaction.h"

namespace vorerero::synceng {

namespace {

// The order is binding: jobFromRow reads by these positions, add and writeJob number their
// parameters by it, and kClockColumn is the position just after the last one. A new column has to
// be entered in all of them.
constexpr std::string_view kColumns =
    "bucket, from_region, to_region, created_at, last_state_change, last_reset, state, last_processed_object, "
    "last_processed_object_version, transferred_total, transferred_bytes, skipped_total, previous_state, "
    "state_inactive_reason, heartbeat";

std::string selectFrom(std::string_view rest) { return fmt::format("SELECT {} FROM sync_jobs {}", kColumns, rest); }

// NULL text becomes an empty string and a NULL time the epoch, while the counters have no such
// fallback. All fifteen reads run before the loop looks at them, and the error of the lowest
// column is the one returned.
Result<Job> jobFromRow(const pdb::Row& row) {
  Job j;
  auto text = [&](int i, std::string& out) -> Error {
    VORERERO_TRY(std::optional<std::string> v, row.Get<std::optional<std::string>>(i));
    out = v.value_or("");
    return {};
  };
  auto time = [&](int i, TimePoint& out) -> Error {
    VORERERO_TRY(std::optional<TimePoint> v, row.Get<std::optional<TimePoint>>(i));
    out = v.value_or(TimePoint{});
    return {};
  };
  auto count = [&](int i, int64_t& out) -> Error {
    VORERERO_TRY(out, row.Get<int64_t>(i));
    return {};
  };
  for (Error err :
       {text(0, j.Bucket), text(1, j.FromRegion), text(2, j.ToRegion), time(3, j.CreatedAt),
        time(4, j.LastStateChangeAt), time(5, j.LastResetAt), text(6, j.State), text(7, j.LastProcessedObject),
        text(8, j.LastProcessedObjectVersion), count(9, j.TransferredTotal), count(10, j.TransferredBytes),
        count(11, j.SkippedTotal), text(12, j.PreviousState), text(13, j.StateInactiveReason), time(14, j.Heartbeat)}) {
    if (err) return Unexpected(err);
  }
  return j;
}

// Turns an empty result into ErrNoRows, which is how get and update report an unknown bucket.
Result<Job> firstJob(const pdb::Rows& rows) {
  if (rows.empty()) return Unexpected(pdb::ErrNoRows);
  return jobFromRow(rows[0]);
}

// Overwrites every column except the key, so the record must come from a row locked in this same
// transaction; with an older copy, changes made in between would be lost.
Error writeJob(pdb::Tx& tx, const Job& j) {
  VORERERO_RETURN_IF_ERROR(
      tx.Exec("UPDATE sync_jobs SET from_region = $2, to_region = $3, created_at = $4, last_state_change = $5, "
              "last_reset = $6, state = $7, last_processed_object = $8, last_processed_object_version = $9, "
              "transferred_total = $10, transferred_bytes = $11, skipped_total = $12, previous_state = $13, "
              "state_inactive_reason = $14, heartbeat = $15 WHERE bucket = $1",
              j.Bucket, j.FromRegion, j.ToRegion, j.CreatedAt, j.LastStateChangeAt, j.LastResetAt, j.State,
              j.LastProcessedObject, j.LastProcessedObjectVersion, j.TransferredTotal, j.TransferredBytes,
              j.SkippedTotal, j.PreviousState, j.StateInactiveReason, j.Heartbeat));
  return {};
}

// The database's clock as the TIMESTAMP columns keep time (UTC), unless
// $n (a fixed clock) is bound.
std::string clockAt(int n) { return fmt::format("COALESCE(${}::timestamp, now() AT TIME ZONE 'UTC')", n); }

class pgJobService final : public jobService {
 public:
  pgJobService(pdb::DB db, std::function<TimePoint()> now) : db_(std::move(db)), now_(std::move(now)) {}

  // Stores the record exactly as given, times included; the service's clock is not consulted here.
  Error add(const Context& ctx, const Job& j) override {
    return pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
      VORERERO_RETURN_IF_ERROR(tx.Exec(
          fmt::format("INSERT INTO sync_jobs ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
                      "$14, $15)",
                      kColumns),
          j.Bucket, j.FromRegion, j.ToRegion, j.CreatedAt, j.LastStateChangeAt, j.LastResetAt, j.State,
          j.LastProcessedObject, j.LastProcessedObjectVersion, j.TransferredTotal, j.TransferredBytes, j.SkippedTotal,
          j.PreviousState, j.StateInactiveReason, j.Heartbeat));
      return {};
    });
  }

  Result<Job> get(const Context& ctx, const std::string& bucket) override {
    Job out;
    VORERERO_RETURN_IF_ERROR(pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
      VORERERO_TRY(pdb::Rows rows, tx.Query(selectFrom("WHERE bucket = $1"), bucket));
      VORERERO_TRY(out, firstJob(rows));
      return {};
    }));
    return out;
  }

  Result<std::vector<Job>> list(const Context& ctx) override {
    std::vector<Job> out;
    VORERERO_RETURN_IF_ERROR(pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
      // Without an ORDER BY the order is unspecified, and beyond 1000 jobs so is the choice of
      // those returned.
      VORERERO_TRY(pdb::Rows rows, tx.Query(selectFrom("LIMIT 1000")));
      VORERERO_TRY(out, pdb::MapRows<Job>(rows, jobFromRow));
      return {};
    }));
    return out;
  }

  // Deletes and reads the record in one statement. An unknown bucket is no error: the caller gets
  // a default Job, recognisable by its empty Bucket.
  Result<Job> remove(const Context& ctx, const std::string& bucket) override {
    Job out;
    VORERERO_RETURN_IF_ERROR(pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
      // A retry may find no row after an earlier attempt had filled out; the reset keeps that
      // stale record from being returned.
      out = Job{};
      VORERERO_TRY(pdb::Rows rows,
                   tx.Query(fmt::format("DELETE FROM sync_jobs WHERE bucket = $1 RETURNING {}", kColumns), bucket));
      if (rows.empty()) return {};
      VORERERO_TRY(out, jobFromRow(rows[0]));
      return {};
    }));
    return out;
  }

  // Claims one job that is ready, or one that is running but whose heartbeat is older than the
  // timeout. With a timeout of 30 s at 12:00:00, a heartbeat of 11:59:29 qualifies and one of
  // exactly 11:59:30 does not. The resume position and counters stay as read, so a take-over
  // continues from them.
  Result<Job> reserveAvailable(const Context& ctx, std::chrono::nanoseconds timeout) override {
    Job out;
    VORERERO_RETURN_IF_ERROR(pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
      // Only a qualifying row is locked, and rows other workers hold (a
      // reservation or a heartbeat in flight) are passed over rather than
      // waited for: a busy job never holds up the reservation of another.
      const int64_t timeoutMicros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
      // The subquery yields a single clock value, used both for the staleness test and for the
      // stamps below. A running row with a NULL heartbeat never matches, since the comparison
      // gives NULL.
      VORERERO_TRY(pdb::Rows rows,
                   tx.Query(fmt::format("SELECT {}, c.now FROM (SELECT {} AS now) c, sync_jobs WHERE state = $1 OR "
                                        "(state = $2 AND heartbeat < c.now - $3::bigint * interval '1 microsecond') "
                                        "LIMIT 1 FOR UPDATE OF sync_jobs SKIP LOCKED",
                                        kColumns, clockAt(4)),
                            std::string(kStateReady), std::string(kStateRunning), timeoutMicros, fixedClock()));
      // Also reached when jobs do qualify but other transactions hold their locks.
      if (rows.empty()) return ErrNoAvailableJobs;
      VORERERO_TRY(out, jobFromRow(rows[0]));
      VORERERO_TRY(TimePoint now, rows[0].Get<TimePoint>(kClockColumn));
      // Has to precede the assignment of State; after a take-over it reads "running", after a
      // normal reservation "ready".
      out.PreviousState = out.State;
      out.State = kStateRunning;
      out.LastStateChangeAt = now;
      // A fresh heartbeat keeps the job from qualifying again as stale until the timeout has
      // passed once more.
      out.Heartbeat = now;
      return writeJob(tx, out);
    }));
    return out;
  }

  // Returns the record even beside an error, so the caller can see what the change was applied to;
  // it is a default Job if no row was read. The callback may run once per attempt, each time on a
  // newly read record: adding 5 to a stored total of 10 gives 15 after a retry, not 20. It must
  // leave Bucket alone, because writeJob finds the row by it.
  std::pair<Job, Error> update(const Context& ctx, const std::string& bucket, const JobChange& change) override {
    Job out;
    Error err = pdb::RunTransactionWithRetry(ctx, db_, false, [&](pdb::Tx& tx) -> Error {
      // Locked: an overlapping update (a heartbeat while a transfer is
      // recorded, a take-over) waits and then reads this one's result.
      VORERERO_TRY(pdb::Rows rows, tx.Query(fmt::format("SELECT {}, {} FROM sync_jobs WHERE bucket = $1 FOR UPDATE",
                                                        kColumns, clockAt(2)),
                                            bucket, fixedClock()));
      VORERERO_TRY(out, firstJob(rows));
      VORERERO_TRY(TimePoint now, rows[0].Get<TimePoint>(kClockColumn));
      // An error from the callback leaves before the write, so edits it already made show in the
      // returned record but not in the table.
      VORERERO_RETURN_IF_ERROR(change(out, now));
      return writeJob(tx, out);
    });
    return {std::move(out), std::move(err)};
  }

 private:
  // The record fills positions 0 to 14, which puts the clock at 15 in both locking queries.
  static constexpr int kClockColumn = 15;  // after the record's columns
  // Binding NULL makes the COALESCE in clockAt fall through to the database's time, so workers on
  // different machines share one clock.
  pdb::Param fixedClock() const { return now_ ? pdb::Param(now_()) : pdb::Param(std::nullopt); }

  pdb::DB db_;
  std::function<TimePoint()> now_;
};

}  // namespace

// An empty now selects the database clock; a callable replaces it in reservations and updates.
std::shared_ptr<jobService> NewPostgresJobService(pdb::DB db, std::function<TimePoint()> now) {
  return std::make_shared<pgJobService>(std::move(db), std::move(now));
}

}  // namespace vorerero::synceng
