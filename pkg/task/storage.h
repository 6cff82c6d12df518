// Storage: the task store the runner works through. PgStorage
// (pg_storage.h) is the implementation.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/task/task.h"

namespace vorerero::task {

// The failure of a finish or follow-up save when the task is not in
// progress under the runner (finished, returned to waiting, or claimed by
// another runner after this one was declared dead): trying again cannot
// help, and the row is left to its holder.
struct TaskNotInProgressErr {
  UUID TaskID;
  std::string Message() const { return "task '" + TaskID.String() + "' not in 'In Progress' state"; }
};

// Thread safety: implementations accept calls from any thread.
class Storage {
 public:
  virtual ~Storage() = default;

  // Claims up to limit waiting tasks due at or before now for the runner.
  virtual Result<std::vector<Info>> AcquireTasks(const Context& ctx, const UUID& runnerID, TimePoint now,
                                                 int limit) = 0;
  virtual Error DeleteAllTasks(const Context& ctx) = 0;
  // The waiting tasks due at or before now (none by default: a store that
  // cannot tell never holds work back).
  virtual Result<int64_t> CountWaitingTasks(const Context&, TimePoint) { return int64_t{0}; }
  // Deletes a task that is in progress under runnerID; fails when it is not.
  virtual Error FinishTask(const Context& ctx, const UUID& runnerID, const UUID& taskID) = 0;
  // Deletes those of taskIDs that are in progress under runnerID and returns
  // them; the others are left as they are. By default one FinishTask each.
  virtual Result<std::vector<UUID>> FinishTasks(const Context& ctx, const UUID& runnerID,
                                                const std::vector<UUID>& taskIDs);
  // Refreshes the heartbeat, registering the runner again when its row is gone.
  virtual Error PingRunner(const Context& ctx, const UUID& runnerID, const std::string& name) = 0;
  // Returns every task of the runner to waiting and unassigned.
  virtual Error ReleaseTasks(const Context& ctx, const UUID& runnerID) = 0;
  // Frees the tasks of every runner whose heartbeat is older than timeout
  // and removes those runners.
  virtual Error ResetTasks(const Context& ctx, std::chrono::nanoseconds timeout) = 0;
  virtual Error SaveRunner(const Context& ctx, const UUID& runnerID, const std::string& name) = 0;
  // update false inserts info as a new row (for a unique type only when no
  // live row of the type exists); update true rewrites the row of
  // info.TaskID while it is in progress under runnerID (else
  // TaskNotInProgressErr), previous being that row as it was claimed (or
  // null). runnerID is not used by an insert.
  virtual Result<Info> SaveTask(const Context& ctx, const Info& info, const std::string& data, bool unique, bool update,
                                const Info* previous, const UUID& runnerID) = 0;
};

inline Result<std::vector<UUID>> Storage::FinishTasks(const Context& ctx, const UUID& runnerID,
                                                      const std::vector<UUID>& taskIDs) {
  std::vector<UUID> finished;
  for (const UUID& id : taskIDs) {
    Error err = FinishTask(ctx, runnerID, id);
    if (!err) {
      finished.push_back(id);
    } else if (!errors::As<TaskNotInProgressErr>(err)) {
      return Unexpected(err);
    }
  }
  return finished;
}

}  // namespace vorerero::task
