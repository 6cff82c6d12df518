// The runner's workers: the poller, the task workers and the reaper.
#include <algorithm>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/rows.h"
#include "pkg/reqtrace/reqtrace.h"
#include "pkg/task/runner.h"

namespace vorerero::task {

namespace {

// An outcome (follow-up or finish) that cannot be stored is stored again
// after these pauses (doubling), so that a passing database failure does not
// leave the row in progress for the rest of the process's life.
constexpr std::chrono::seconds kFirstSaveRetry{1};
constexpr std::chrono::seconds kMaxSaveRetry{30};
// A follow-up that cannot be built: the task as claimed runs again then.
constexpr std::chrono::seconds kRerunAfterBadFollowUp{60};

// The database refused the values themselves (an empty text written as
// NULL, a value out of range): storing them again cannot help.
bool rejectedData(const Error& err) {
  const std::string state = pdb::SQLState(err);
  return state.starts_with("22") || state.starts_with("23");
}

std::string describe(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void Runner::taskPoller() {
  ScopeGuard done([this] { stop_.Done(); });
  {
    std::unique_lock lock(nextTimeoutLock_);
    wakeCv_.wait(lock, [&] { return started_ || stopClosed_ || ctx_.Done(); });
    if (!started_) return;
  }
  // Shared with the task workers, which may outlive the poller.
  auto slots = std::make_shared<Semaphore>(times_.MaxRunning);
  while (true) {
    const TimePoint now = clock_->Now();
    const TimePoint deadline = now + std::chrono::duration_cast<TimePoint::duration>(times_.IdleWait);
    std::vector<Info> tasks;
    if (auto claimed = storage_->AcquireTasks(ctx_, id_, now, times_.PollLimit); claimed) {
      tasks = std::move(*claimed);
    } else {
      logError("failed to snapshot scheduled tasks", {{"error", claimed.error().Message()}});
    }
    if (tasks.empty()) {
      setNextTimeout(deadline);
      if (wait(deadline, true) == Wake::Stopping) return;
      continue;
    }
    if (dispatchTasks(slots, tasks)) return;
  }
}

bool Runner::dispatchTasks(const std::shared_ptr<Semaphore>& slots, const std::vector<Info>& tasks) {
  for (const Info& info : tasks) {
    // The tasks not started stay in progress here; Stop releases them.
    if (stopping()) return true;
    if (Error err = taskRunner(slots, info)) {
      logError("failed to start task", {{"taskid", info.TaskID.String()}, {"error", err.Message()}});
    }
  }
  return false;
}

Error Runner::taskRunner(const std::shared_ptr<Semaphore>& slots, const Info& info) {
  VORERERO_RETURN_IF_ERROR(slots->Acquire(ctx_));
  auto task = registry_->unmarshal(info.TypeID, info.Data);
  if (!task) {
    slots->Release();
    return task.error();
  }
  stop_.Add(1);
  std::thread([this, slots, info, t = std::move(*task)]() mutable {
    runTask(info, t);
    t.reset();  // the task's own clean-up is part of its run: Stop waits for it
    slots->Release();
    stop_.Done();  // the last touch of the runner
  }).detach();
  return {};
}

void Runner::runTask(const Info& info, const std::shared_ptr<Task>& task) {
  auto [deadlineCtx, cancelRun] = Context::WithTimeout(ctx_, times_.RunDeadline);
  ScopeGuard endRun([&cancelRun] { cancelRun(); });
  Context runCtx = deadlineCtx;
  if (!info.RequestID.empty()) runCtx = Context::WithValue(deadlineCtx, reqtrace::RequestIDKey, info.RequestID);

  const std::string taskID = info.TaskID.String();
  RunResult result;
  try {
    result = task->Run(runCtx, *this);
  } catch (...) {
    result = RunResult{};
    logError("failed to execute task due to panic",
             {{"taskid", taskID}, {"error", describe(std::current_exception())}});
  }
  if (result.Err) {
    if (auto l = logger_()) l->Info("failed to execute task", {{"taskid", taskID}, {"error", result.Err.Message()}});
  }
  if (auto l = logger_()) l->Debug("task completed", {{"taskid", taskID}, {"description", info.Description}});

  // The outcome is stored under the runner's context: an expired run
  // deadline must not keep it from being recorded.
  if (result.Task) {
    storeFollowUp(info, result);
  } else {
    // A passing failure would leave the row in progress until the process
    // ends, and the finished task would run again then.
    storeOutcome(
        "failed to finalize", taskID, [&] { return storage_->FinishTask(ctx_, info.TaskID); },
        [](const Error& err) { return errors::As<TaskNotInProgressErr>(err) != nullptr; });
  }
}

void Runner::storeFollowUp(const Info& claimed, const RunResult& result) {
  const std::string taskID = claimed.TaskID.String();
  // Rather than parking the row for the life of the process, a follow-up
  // that cannot be built, or that the database rejects, gives way to the
  // task as it was claimed, which runs again later.
  auto asClaimed = [&] {
    newTaskResult again;
    again.info = claimed;
    again.info.State = StateWaiting;
    again.info.Timeout = clock_->Now() + kRerunAfterBadFollowUp;
    again.data = claimed.Data;
    return again;
  };
  auto made = newTask(result.At, result.Description, *result.Task, claimed.TaskID);
  if (!made) {
    logError("failed to prepare task for rescheduling", {{"taskid", taskID}, {"error", made.error().Message()}});
    made = asClaimed();
  }
  bool rejected = false;
  auto save = [&](const newTaskResult& m) {
    storeOutcome(
        "failed to reschedule task", taskID,
        [&]() -> Error {
          VORERERO_RETURN_IF_ERROR(storage_->SaveTask(ctx_, m.info, m.data, m.unique, true, &claimed));
          notify(ctx_, m.info.Timeout);
          return {};
        },
        [&](const Error& err) {
          // The row is gone (finished or deleted elsewhere): nothing to keep.
          if (errors::Is(err, pdb::ErrNoRows)) return true;
          rejected = rejectedData(err);
          return rejected;
        });
  };
  save(*made);
  if (rejected) save(asClaimed());
}

void Runner::storeOutcome(std::string_view failure, const std::string& taskID, const std::function<Error()>& store,
                          const std::function<bool(const Error&)>& final) {
  std::chrono::nanoseconds pause = kFirstSaveRetry;
  while (true) {
    Error err = store();
    if (!err) return;
    logError(failure, {{"taskid", taskID}, {"error", err.Message()}});
    if (final(err)) return;
    if (wait(clock_->Now() + std::chrono::duration_cast<TimePoint::duration>(pause), false) == Wake::Stopping) return;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kMaxSaveRetry);
  }
}

void Runner::taskReaper() {
  ScopeGuard done([this] { stop_.Done(); });
  auto reset = [this] {
    if (Error err = storage_->ResetTasks(ctx_, times_.ResetPeriod)) {
      logError("failed to reset tasks", {{"error", err.Message()}});
    }
  };
  reset();
  const auto heartbeat = std::chrono::duration_cast<TimePoint::duration>(times_.Heartbeat);
  const auto period = std::chrono::duration_cast<TimePoint::duration>(times_.ResetPeriod);
  TimePoint nextPing = clock_->Now() + heartbeat;
  TimePoint nextReset = clock_->Now() + period;
  while (true) {
    if (wait(std::min(nextPing, nextReset), false) == Wake::Stopping) return;
    const TimePoint now = clock_->Now();
    if (now >= nextPing) {
      if (Error err = storage_->PingRunner(ctx_, id_, name_)) {
        logError("failed to send heartbeat", {{"error", err.Message()}});
      }
      while (nextPing <= now) nextPing += heartbeat;  // ticks missed meanwhile are dropped
    }
    if (now >= nextReset) {
      reset();
      while (nextReset <= now) nextReset += period;
    }
  }
}

}  // namespace vorerero::task
