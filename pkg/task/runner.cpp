#include "pkg/task/runner.h"

#include "pkg/pdb/transaction.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::task {

Result<NewRunnerResult> NewRunner(const Context& ctx, std::shared_ptr<TypeRegistry> registry,
                                  std::shared_ptr<Storage> storage, std::string name, LoggerFunc logger,
                                  std::shared_ptr<Clock> clock, RunnerTimes times) {
  auto [runCtx, cancel] = Context::WithCancel(ctx);
  const UUID id = UUID::NewRandom();
  if (Error err = storage->SaveRunner(ctx, id, name)) {
    cancel();
    return Unexpected(err);
  }
  std::shared_ptr<Runner> r(new Runner(runCtx, cancel, id, std::move(registry), std::move(storage), std::move(name),
                                       std::move(logger), std::move(clock), times));
  return NewRunnerResult{cancel, std::move(r)};
}

Runner::Runner(Context ctx, CancelFunc cancel, UUID id, std::shared_ptr<TypeRegistry> registry,
               std::shared_ptr<Storage> storage, std::string name, LoggerFunc logger, std::shared_ptr<Clock> clock,
               RunnerTimes times)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      id_(id),
      name_(std::move(name)),
      registry_(std::move(registry)),
      storage_(std::move(storage)),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      times_(times) {
  ctxWatch_ = ctx_.OnDone([this] { wakeAll(); });
  stop_.Add(2);
  poller_ = std::jthread([this] { taskPoller(); });
  reaper_ = std::jthread([this] { taskReaper(); });
  finisher_ = std::jthread([this] { taskFinisher(); });
}

Runner::~Runner() {
  cancel_();
  stop_.Wait();
  poller_ = {};
  reaper_ = {};
  {
    std::lock_guard lock(poolLock_);
    poolClosed_ = true;
    jobCv_.notify_all();
    finishCv_.notify_all();
  }
  workers_.clear();  // joins: no worker touches the runner after this
  finisher_ = {};
  ctxWatch_.Reset();
}

void Runner::Start() {
  {
    std::lock_guard lock(nextTimeoutLock_);
    started_ = true;
  }
  wakeAll();
}

void Runner::wakeAll() {
  // Taken and let go, so that a loop between its check and its wait sees
  // the change before it sleeps.
  { std::lock_guard lock(nextTimeoutLock_); }
  wakeCv_.notify_all();
  pollCv_.notify_all();
}

void Runner::Stop() {
  {
    std::lock_guard lock(nextTimeoutLock_);
    if (stopCalled_) return;
    stopCalled_ = true;
    stopClosed_ = true;
  }
  wakeAll();
  stop_.Wait();
  if (Error err = storage_->ReleaseTasks(Context::Background(), id_)) {
    logError("failed to release tasks assigned to runner", {{"runnerid", id_.String()}, {"error", err.Message()}});
  }
}

Result<Runner::newTaskResult> Runner::newTask(TimePoint at, std::string description, const Task& task, UUID id) const {
  VORERERO_TRY(TypeRegistry::typeItem item, registry_->lookupType(task));
  if (id.IsNil()) id = UUID::NewRandom();
  VORERERO_TRY(std::string data, item.encode(task));
  newTaskResult out;
  out.info = Info{.TaskID = id,
                  .TypeID = item.typeID,
                  .Name = item.name,
                  .Description = std::move(description),
                  .State = StateWaiting,
                  .Timeout = at,
                  .RequestID = {},
                  .Data = {}};
  out.data = std::move(data);
  out.unique = item.unique;
  return out;
}

Result<UUID> Runner::Schedule(const Context& ctx, TimePoint at, std::string description,
                              const std::shared_ptr<Task>& task) {
  if (!task) return Unexpected(errors::New("no task to schedule"));
  VORERERO_TRY(newTaskResult made, newTask(at, std::move(description), *task, UUID()));
  VORERERO_RETURN_IF_ERROR(storage_->SaveTask(ctx, made.info, made.data, made.unique, false, nullptr, id_));
  {
    std::lock_guard lock(backlogLock_);
    ++scheduledSinceCount_;
  }
  notify(ctx, at);
  return made.info.TaskID;
}

int64_t Runner::Backlog() const {
  std::lock_guard lock(backlogLock_);
  return backlogLocked();
}

int64_t Runner::backlogLocked() const {
  const int64_t waiting = std::max<int64_t>(backlogCounted_ + scheduledSinceCount_ - claimedSinceCount_, 0);
  return waiting + inFlight_;
}

bool Runner::AdmitWork(const Context& ctx) {
  // The poller counts only after its claims, and after a batch of its slot
  // that was not full it may wait out its idle deadline: work that other
  // processes scheduled would not show here until then. So the writers
  // take a stale count again themselves, one of them at most once a period.
  countBacklog(0, clock_->Now());
  auto within = [&] { return backlogLocked() <= times_.BacklogLimit; };
  {
    std::lock_guard lock(backlogLock_);
    if (within()) return true;
  }
  bool fired = false;
  auto timer = clock_->AfterFunc(clock_->Now() + std::chrono::duration_cast<TimePoint::duration>(times_.BacklogWait),
                                 [this, &fired] {
                                   std::lock_guard lock(backlogLock_);
                                   fired = true;
                                   backlogCv_.notify_all();
                                 });
  auto watch = ctx.OnDone([this] {
    std::lock_guard lock(backlogLock_);
    backlogCv_.notify_all();
  });
  std::unique_lock lock(backlogLock_);
  backlogCv_.wait(lock, [&] { return within() || fired || ctx.Done(); });
  const bool admitted = within();
  lock.unlock();
  timer.reset();  // before fired goes out of scope
  return admitted;
}

void Runner::notify(const Context& ctx, TimePoint at) {
  if (pdb::Tx* tx = existingTransactionFromContext(ctx)) {
    // After the commit only; a transaction without callbacks loses the
    // wake-up and the task waits for the next regular poll.
    (void)pdb::AddCallback(tx->Ctx(), [this, at] { tryUpdateNextTimeout(at); });
    return;
  }
  tryUpdateNextTimeout(at);
}

// Every schedule of every writer comes here: the poller alone is woken, and
// after the lock is let go. A broadcast under the lock, waking the other
// loops as well, held the lock while glibc waited for those waiters, and a
// thread dump under the PUT benchmark found 40 schedules queued on it.
void Runner::tryUpdateNextTimeout(TimePoint at) {
  {
    std::lock_guard lock(nextTimeoutLock_);
    if (at > nextTimeout_) return;
    nextTimeout_ = at;
    if (notifyPending_) return;
    notifyPending_ = true;
  }
  pollCv_.notify_one();
}

void Runner::setNextTimeout(TimePoint t) {
  std::lock_guard lock(nextTimeoutLock_);
  nextTimeout_ = t;
  notifyPending_ = false;
}

bool Runner::stopping() const {
  std::lock_guard lock(nextTimeoutLock_);
  return stopClosed_ || ctx_.Done();
}

Runner::Wake Runner::wait(TimePoint deadline, bool signals) {
  std::condition_variable& cv = signals ? pollCv_ : wakeCv_;
  bool fired = false;
  auto timer = clock_->AfterFunc(deadline, [this, &fired, &cv] {
    std::lock_guard lock(nextTimeoutLock_);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(nextTimeoutLock_);
  cv.wait(lock, [&] { return stopClosed_ || ctx_.Done() || fired || (signals && (notifyPending_ || forcePending_)); });
  Wake why = Wake::Deadline;
  if (stopClosed_ || ctx_.Done()) {
    why = Wake::Stopping;
  } else if (signals && (notifyPending_ || forcePending_)) {
    notifyPending_ = forcePending_ = false;
    why = Wake::Signal;
  }
  lock.unlock();
  timer.reset();  // before fired goes out of scope
  return why;
}

void Runner::logError(std::string_view message, const std::vector<LogField>& fields) const {
  if (auto l = logger_()) l->Error(message, fields);
}

}  // namespace vorerero::task
