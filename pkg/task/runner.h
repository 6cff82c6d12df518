// Runner: claims due tasks from the store, runs them and stores their
// outcome. One per process; several processes share one database.
//
//   auto made = NewRunner(ctx, registry, storage, hostname, logger::Default);
//   made->Runner->Schedule(ctx, now, "Deleting segment - ...", task);
//   made->Runner->Start();      // once the rest of start-up is ready
//   ...
//   made->Cancel();             // shutdown: the workers end
//
// Thread safety: Schedule from any thread, also from inside a running task
// and before Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/sync.h"
#include "pkg/task/clock.h"
#include "pkg/task/storage.h"
#include "pkg/task/type_registry.h"

namespace vorerero::task {

class Runner;
struct NewRunnerResult;
using LoggerFunc = std::function<std::shared_ptr<vorerero::Logger>()>;

// The backlog (unfinished due tasks) past which AdmitWork holds new work
// back, and for how long at most before the writer is refused. At a few
// thousand PUTs a second this is about a second of copies; the wait lets a
// burst through while the runners catch up.
inline constexpr int64_t kBacklogLimit = 5000;
inline constexpr std::chrono::seconds kBacklogWait{1};
// How old a count of the waiting tasks may be before it is taken again (by
// the poller after a claim, or by a writer in AdmitWork): one statement per
// period and process at most.
inline constexpr std::chrono::seconds kBacklogCountPeriod{1};

// The runner's limits and periods.
struct RunnerTimes {
  int PollLimit = 50;                                            // tasks claimed per poll
  std::chrono::nanoseconds IdleWait = std::chrono::seconds(15);  // after an empty poll
  int MaxRunning = 200;                                          // tasks running at once
  std::chrono::nanoseconds RunDeadline = std::chrono::seconds(60);
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds(30);
  std::chrono::nanoseconds ResetPeriod = std::chrono::seconds(90);  // also the age of a dead runner
  int64_t BacklogLimit = kBacklogLimit;
  std::chrono::nanoseconds BacklogWait = kBacklogWait;
};

class Runner {
 public:
  // Use NewRunner. Ends the workers (cancelling the runner's context) and
  // waits for them and for running tasks.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Stores task, due at at, and wakes the poller when it is due before the
  // planned poll. With a context from NewReuseTransactionContext the row is
  // written on that transaction and the wake-up follows its commit; for a
  // type that is not unique the insert goes with the transaction's next
  // statement or its COMMIT, which reports its failure. For a
  // unique type with a live row nothing is stored, and a fresh id is still
  // returned.
  Result<UUID> Schedule(const Context& ctx, TimePoint at, std::string description, const std::shared_ptr<Task>& task);

  // Releases the poller. Called once.
  void Start();
  // Ends the poller and the reaper, waits for running tasks, then returns
  // the runner's tasks to waiting. Called at most once.
  void Stop();

  // The unfinished due work: the due waiting tasks of every runner as last
  // counted (at most kBacklogCountPeriod ago while there is work), plus
  // those scheduled through this runner since, less those it claimed since,
  // plus those it holds claimed and not yet finished.
  int64_t Backlog() const;
  // Waits, up to BacklogWait, until Backlog is within BacklogLimit; false
  // when it is not by then or ctx ended. Writers that leave background work
  // call it first, so that the backlog stays bounded when the runners
  // cannot keep up: the writes slow down instead.
  bool AdmitWork(const Context& ctx);

  std::shared_ptr<vorerero::Logger> Logger() const { return logger_(); }
  const UUID& ID() const { return id_; }
  // The runner's clock, for the times tasks compute.
  const std::shared_ptr<Clock>& TaskClock() const { return clock_; }
  // Ends when the runner stops; a task whose work outlives the run
  // deadline ends it early with this.
  const Context& RunnerContext() const { return ctx_; }

 private:
  friend Result<NewRunnerResult> NewRunner(const Context&, std::shared_ptr<TypeRegistry>, std::shared_ptr<Storage>,
                                           std::string, LoggerFunc, std::shared_ptr<Clock>, RunnerTimes);
  Runner(Context ctx, CancelFunc cancel, UUID id, std::shared_ptr<TypeRegistry> registry,
         std::shared_ptr<Storage> storage, std::string name, LoggerFunc logger, std::shared_ptr<Clock> clock,
         RunnerTimes times);

  struct newTaskResult {
    Info info;
    std::string data;
    bool unique = false;
  };
  Result<newTaskResult> newTask(TimePoint at, std::string description, const Task& task, UUID id) const;
  void notify(const Context& ctx, TimePoint at);
  void tryUpdateNextTimeout(TimePoint at);
  void setNextTimeout(TimePoint t);

  // Why a wait ended.
  enum class Wake { Stopping, Signal, Deadline };
  // Waits until deadline on the runner's clock, a signal (when signals is
  // set; the signal is taken) or the end of the runner.
  Wake wait(TimePoint deadline, bool signals);
  // Wakes every loop (start, stop, the context's end).
  void wakeAll();
  bool stopping() const;

  // A claimed task on its way through a worker and the finisher; it holds
  // one slot and one count of stop_ until its outcome is stored.
  struct job {
    Info info;
    std::shared_ptr<Task> task;
    std::shared_ptr<Semaphore> slots;
  };

  void taskPoller();
  bool dispatchTasks(const std::shared_ptr<Semaphore>& slots, const std::vector<Info>& tasks);
  Error taskRunner(const std::shared_ptr<Semaphore>& slots, const Info& info);
  // Queues j for a worker, starting one when none is idle (never more than
  // MaxRunning: the slots bound the jobs).
  void enqueue(job j);
  void taskWorker();
  // Runs the task and stores a follow-up; true when the row is to be
  // deleted instead (by the finisher).
  bool runTask(const Info& info, const std::shared_ptr<Task>& task);
  // Deletes the rows of finished runs, all those waiting in one statement.
  void taskFinisher();
  void endJob(const job& j);
  void storeFollowUp(const Info& claimed, const RunResult& result);
  // Calls store until it succeeds, pausing longer after each failure,
  // which is logged as failure. Gives up when final says trying again
  // cannot help, and when the runner stops (the row then stays in
  // progress until Stop or another runner's reset frees it).
  void storeOutcome(std::string_view failure, const std::string& taskID, const std::function<Error()>& store,
                    const std::function<bool(const Error&)>& final);
  void taskReaper();
  // After a claim of n tasks at now (0 from a writer): counts the waiting
  // tasks again when the count is stale. The count runs on one thread at a
  // time; the others keep the estimate, and a failed count is tried again
  // a period later.
  void countBacklog(size_t n, TimePoint now);
  int64_t backlogLocked() const;

  void logError(std::string_view message, const std::vector<LogField>& fields) const;

  const Context ctx_;
  const CancelFunc cancel_;
  const UUID id_;
  const std::string name_;
  const std::shared_ptr<TypeRegistry> registry_;
  const std::shared_ptr<Storage> storage_;
  const LoggerFunc logger_;
  const std::shared_ptr<Clock> clock_;
  const RunnerTimes times_;

  mutable std::mutex nextTimeoutLock_;  // guards nextTimeout_ and the signals below
  std::condition_variable wakeCv_;      // the loops that wait for no signal
  std::condition_variable pollCv_;      // the poller's: signals, its deadline, start and stop
  TimePoint nextTimeout_ = TimePoint::min();
  bool notifyPending_ = false;  // the pending wake-up of notifyChan
  bool forcePending_ = false;   // forceNext: nothing in the system signals it
  bool stopClosed_ = false;     // stopChan closed
  bool started_ = false;
  bool stopCalled_ = false;

  WaitGroup stop_;  // the poller, the reaper and every task until its outcome is stored
  OnDoneRegistration ctxWatch_;
  std::jthread poller_;
  std::jthread reaper_;

  mutable std::mutex backlogLock_;  // guards the members down to lastCount_
  std::condition_variable backlogCv_;
  int64_t backlogCounted_ = 0;       // due waiting tasks at the last count
  int64_t scheduledSinceCount_ = 0;  // scheduled here since that count
  int64_t claimedSinceCount_ = 0;    // claimed here since that count
  int64_t inFlight_ = 0;             // claimed here and not yet finished
  bool counting_ = false;            // a count is under way
  TimePoint lastCount_;

  // The task workers: threads made as the load needs them, up to
  // MaxRunning, that live as long as the runner; and the finisher.
  std::mutex poolLock_;  // guards the members down to workers_
  std::condition_variable jobCv_;
  std::condition_variable finishCv_;
  std::deque<job> jobs_;
  size_t idleWorkers_ = 0;
  std::vector<job> finished_;  // runs whose rows are to be deleted
  bool poolClosed_ = false;
  std::vector<std::jthread> workers_;
  std::jthread finisher_;
};

struct NewRunnerResult {
  CancelFunc Cancel;  // ends both workers (the shutdown hook)
  std::shared_ptr<task::Runner> Runner;
};

// Registers the runner (SaveRunner) and starts the poller, idle until
// Start, and the reaper. The runner's workers run under a context derived
// from ctx.
Result<NewRunnerResult> NewRunner(const Context& ctx, std::shared_ptr<TypeRegistry> registry,
                                  std::shared_ptr<Storage> storage, std::string name, LoggerFunc logger,
                                  std::shared_ptr<Clock> clock = SystemClock(), RunnerTimes times = {});

}  // namespace vorerero::task
