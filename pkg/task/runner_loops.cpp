// The runner's workers: the poller, the task workers and the reaper.
#include <algorithm>
#include <optional>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/rows.h"
#include "pkg/reqtrace/reqtrace.h"
#include "pkg/task/runner.h"
#include "pkg/task/transaction_context.h"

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
    pollCv_.wait(lock, [&] { return started_ || stopClosed_ || ctx_.Done(); });
    if (!started_) return;
  }
  // Shared with the task workers, which may outlive the poller.
  auto slots = std::make_shared<Semaphore>(times_.MaxRunning);
  while (true) {
    const TimePoint now = clock_->Now();
    const TimePoint deadline = now + std::chrono::duration_cast<TimePoint::duration>(times_.IdleWait);
    // Planned before the claim, so that a task scheduled while the claim
    // or its dispatch runs signals: after a batch that was not full the
    // poller can then wait instead of polling again for nothing.
    setNextTimeout(deadline);
    std::vector<Info> tasks;
    if (auto claimed = storage_->AcquireTasks(ctx_, id_, now, times_.PollLimit); claimed) {
      tasks = std::move(*claimed);
    } else {
      logError("failed to snapshot scheduled tasks", {{"error", claimed.error().Message()}});
    }
    countBacklog(tasks.size(), now);
    if (!tasks.empty()) {
      if (dispatchTasks(slots, tasks)) return;
      // A full batch may have left due tasks behind.
      if (tasks.size() >= static_cast<size_t>(times_.PollLimit)) continue;
    }
    if (wait(deadline, true) == Wake::Stopping) return;
  }
}

void Runner::countBacklog(size_t n, TimePoint now) {
  int64_t scheduledBefore = 0, claimedBefore = 0;
  {
    std::lock_guard lock(backlogLock_);
    claimedSinceCount_ += static_cast<int64_t>(n);
    inFlight_ += static_cast<int64_t>(n);
    // Also when nothing was claimed and nothing is thought waiting: work
    // that other processes scheduled shows only in a count (an idle poller
    // pays one statement per idle wait for it).
    if (counting_ || now - lastCount_ < kBacklogCountPeriod) return;
    counting_ = true;
    lastCount_ = now;
    scheduledBefore = scheduledSinceCount_;
    claimedBefore = claimedSinceCount_;
  }
  auto counted = storage_->CountWaitingTasks(ctx_, now);
  std::lock_guard lock(backlogLock_);
  counting_ = false;
  if (!counted) {
    logError("failed to count waiting tasks", {{"error", counted.error().Message()}});
    return;
  }
  // What happened before the count is in it; what overlapped it stays in
  // the estimate, counted twice at worst until the next count.
  backlogCounted_ = *counted;
  scheduledSinceCount_ -= scheduledBefore;
  claimedSinceCount_ -= claimedBefore;
  backlogCv_.notify_all();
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
    {
      std::lock_guard lock(backlogLock_);
      --inFlight_;  // never runs here (the reset frees it)
    }
    slots->Release();
    return task.error();
  }
  stop_.Add(1);
  enqueue(job{.info = info, .task = std::move(*task), .slots = slots});
  return {};
}

void Runner::enqueue(job j) {
  std::lock_guard lock(poolLock_);
  jobs_.push_back(std::move(j));
  if (jobs_.size() > idleWorkers_ && workers_.size() < static_cast<size_t>(std::max(times_.MaxRunning, 1))) {
    workers_.emplace_back([this] { taskWorker(); });
  }
  jobCv_.notify_one();
}

void Runner::taskWorker() {
  while (true) {
    job j;
    {
      std::unique_lock lock(poolLock_);
      ++idleWorkers_;
      jobCv_.wait(lock, [&] { return !jobs_.empty() || poolClosed_; });
      --idleWorkers_;
      if (jobs_.empty()) return;
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const bool finish = runTask(j.info, j.task);
    j.task.reset();  // the task's own clean-up is part of its run: Stop waits for it
    if (!finish) {
      endJob(j);
      continue;
    }
    std::lock_guard lock(poolLock_);
    finished_.push_back(std::move(j));
    finishCv_.notify_one();
  }
}

void Runner::endJob(const job& j) {
  {
    std::lock_guard lock(backlogLock_);
    --inFlight_;
    backlogCv_.notify_all();
  }
  j.slots->Release();
  stop_.Done();
}

void Runner::taskFinisher() {
  while (true) {
    std::vector<job> batch;
    {
      std::unique_lock lock(poolLock_);
      finishCv_.wait(lock, [&] { return !finished_.empty() || poolClosed_; });
      if (finished_.empty()) return;
      batch.swap(finished_);
    }
    std::vector<UUID> ids;
    std::string names;
    for (const job& j : batch) {
      ids.push_back(j.info.TaskID);
      names += (names.empty() ? "" : ",") + j.info.TaskID.String();
    }
    // A passing failure would leave the rows in progress until the process
    // ends, and the finished tasks would run again then.
    std::optional<std::vector<UUID>> deleted;
    storeOutcome(
        "failed to finalize", names,
        [&]() -> Error {
          VORERERO_TRY(deleted, storage_->FinishTasks(ctx_, id_, ids));
          return {};
        },
        [](const Error&) { return false; });
    for (const job& j : batch) {
      // Returned to waiting meanwhile (its runner declared dead): it runs
      // again; nothing to try here.
      if (deleted && std::find(deleted->begin(), deleted->end(), j.info.TaskID) == deleted->end()) {
        logError("failed to finalize",
                 {{"taskid", j.info.TaskID.String()}, {"error", Error(TaskNotInProgressErr{j.info.TaskID}).Message()}});
      }
      endJob(j);
    }
  }
}

bool Runner::runTask(const Info& info, const std::shared_ptr<Task>& task) {
  auto [deadlineCtx, cancelRun] = Context::WithTimeout(ctx_, times_.RunDeadline);
  ScopeGuard endRun([&cancelRun] { cancelRun(); });
  Context runCtx = Context::WithValue(deadlineCtx, kTaskRunKey, true);
  if (!info.RequestID.empty()) runCtx = Context::WithValue(runCtx, reqtrace::RequestIDKey, info.RequestID);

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
  if (!result.Task) return true;
  storeFollowUp(info, result);
  return false;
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
          VORERERO_RETURN_IF_ERROR(storage_->SaveTask(ctx_, m.info, m.data, m.unique, true, &claimed, id_));
          notify(ctx_, m.info.Timeout);
          return {};
        },
        [&](const Error& err) {
          // The row is gone (finished or deleted elsewhere), or another
          // runner holds it now: nothing of this run's to keep.
          if (errors::Is(err, pdb::ErrNoRows) || errors::As<TaskNotInProgressErr>(err)) return true;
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
