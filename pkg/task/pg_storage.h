// PgStorage: the task store on PostgreSQL (tables runners and tasks). The
// only place where claiming is decided, so a task is in progress at one
// runner at a time across every process sharing the database.
#pragma once

#include <memory>

#include "pkg/pdb/db.h"
#include "pkg/task/clock.h"
#include "pkg/task/storage.h"

namespace vorerero::task {

// Heartbeats, due times and the claim's "now" come from clock (the runners'
// clocks); registration times from the database's.
class PgStorage final : public Storage {
 public:
  PgStorage(pdb::DB db, std::shared_ptr<Clock> clock) : db_(std::move(db)), clock_(std::move(clock)) {}

  Result<std::vector<Info>> AcquireTasks(const Context& ctx, const UUID& runnerID, TimePoint now, int limit) override;
  Error DeleteAllTasks(const Context& ctx) override;
  Result<int64_t> CountWaitingTasks(const Context& ctx, TimePoint now) override;
  Error FinishTask(const Context& ctx, const UUID& runnerID, const UUID& taskID) override;
  Result<std::vector<UUID>> FinishTasks(const Context& ctx, const UUID& runnerID,
                                        const std::vector<UUID>& taskIDs) override;
  Error PingRunner(const Context& ctx, const UUID& runnerID, const std::string& name) override;
  Error ReleaseTasks(const Context& ctx, const UUID& runnerID) override;
  Error ResetTasks(const Context& ctx, std::chrono::nanoseconds timeout) override;
  Error SaveRunner(const Context& ctx, const UUID& runnerID, const std::string& name) override;
  // On a caller's transaction (NewReuseTransactionContext) the insert of a
  // type that is not unique is deferred (pdb::Tx::Defer): it goes with the
  // transaction's next statement or its COMMIT, which then reports its
  // failure.
  Result<Info> SaveTask(const Context& ctx, const Info& info, const std::string& data, bool unique, bool update,
                        const Info* previous, const UUID& runnerID) override;
  // Moves a waiting or in-progress task to time: "no such task". A waiting
  // one is left unassigned; an in-progress one stays with its runner.
  Error RescheduleTask(const Context& ctx, const UUID& taskID, TimePoint time);

 private:
  pdb::DB db_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<PgStorage> NewPostgresStorage(pdb::DB db, std::shared_ptr<Clock> clock = SystemClock());

// The spread rule's slot of the runner at position (1-based) among count
// runners at local time hour:minute: (hour * 100 + minute + position) mod count.
int64_t spreadSlot(int hour, int minute, int64_t position, int64_t count);

}  // namespace vorerero::task
