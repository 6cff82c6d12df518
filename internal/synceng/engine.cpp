/*
 * Carries a sync job through its life on top of jobService: creation, reservation, progress, and
 * its end as done or inactive. A worker gets a job from getAvailableJob and passes that record to
 * the later calls, whose update callbacks compare it with the stored row, so a caller that has
 * lost its reservation changes nothing. Creation, removal, progress and completion are broadcast
 * once the store has accepted them; heartbeats and inactivation are not. StartWorkers runs the
 * worker loop on a thread that the destructor stops and joins.
 */
#include "internal/synceng/engine.h"

#include <mutex>

#include "internal/synceng/engine_impl.h"
#include "internal/synceng/task_hooks.h"

namespace vorerero::synceng {

const Error ErrObjectNotFound = errors::New("object not found");

namespace {

const Error ErrNoHeartbeatPeriod = errors::New("heartbeat timeout leaves no heartbeat period");

std::mutex defaultLock;  // guards defaultEngine
std::shared_ptr<Engine> defaultEngine;

// The stored job is the caller's reservation, still running.
bool sameReservation(const synceng::Job& stored, const synceng::Job& mine) {
  // LastStateChangeAt is the token of a reservation: heartbeats and progress leave it alone, while
  // a take-over sets a new one. A job that is running with another time belongs to another worker.
  return stored.State == kStateRunning && stored.LastStateChangeAt == mine.LastStateChangeAt;
}

// A missing row: the job was removed.
Error stateChangedIfGone(Error err) {
  // A removed job and a lost reservation thus look the same to the caller; other errors pass
  // through unchanged.
  if (errors::Is(err, pdb::ErrNoRows)) return ErrJobStateChanged;
  return err;
}

}  // namespace

std::chrono::nanoseconds HeartbeatPeriod(std::chrono::nanoseconds timeout) { return timeout / 2; }

Result<std::shared_ptr<Engine>> NewEngine(std::shared_ptr<jobService> jobs, std::shared_ptr<task::Runner> runner,
                                          std::chrono::nanoseconds heartbeatTimeout, RegionProvider regionProvider,
                                          Services services) {
  // The halving is integer division, so 1 ns gives a period of 0 and is refused, while 2 ns gives
  // 1 ns and passes.
  if (HeartbeatPeriod(heartbeatTimeout) <= std::chrono::nanoseconds::zero()) return Unexpected(ErrNoHeartbeatPeriod);
  return std::make_shared<syncEngine>(std::move(jobs), std::move(runner), heartbeatTimeout, std::move(regionProvider),
                                      std::move(services));
}

std::shared_ptr<Engine> DefaultEngine() {
  std::lock_guard lock(defaultLock);
  // The copy is made under the lock and keeps the engine alive for the caller even if
  // SetDefaultEngine replaces it meanwhile.
  return defaultEngine;
}

void SetDefaultEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(defaultLock);
  defaultEngine = std::move(engine);
}

syncEngine::syncEngine(std::shared_ptr<jobService> jobs, std::shared_ptr<task::Runner> runner,
                       std::chrono::nanoseconds timeout, RegionProvider regionProvider, Services services,
                       workerTimes times)
    : jobService_(std::move(jobs)),
      taskRunner_(std::move(runner)),
      heartbeatTimeout_(timeout),
      regionProvider_(std::move(regionProvider)),
      services_(std::move(services)),
      times_(times) {}

syncEngine::~syncEngine() {
  // The stop request comes before the join because it cancels the worker's context; without it the
  // join would last as long as the ctx given to StartWorkers. An engine whose worker was never
  // started has no joinable thread.
  workerThread_.request_stop();
  if (workerThread_.joinable()) workerThread_.join();
}

std::chrono::nanoseconds syncEngine::heartbeatPeriod() const { return HeartbeatPeriod(heartbeatTimeout_); }

void syncEngine::StartWorkers(const Context& ctx) {
  // exchange tests and sets in one step, so even concurrent calls start a single thread; the ctx
  // of a later call is ignored.
  if (started_.exchange(true)) return;
  workerThread_ = std::jthread([this, ctx](const std::stop_token& stop) {
    // The engine's destruction ends the worker as ctx's end does.
    auto [workerCtx, cancel] = Context::WithCancel(ctx);
    // If the stop was requested before this point, the constructor runs the callback at once, so
    // an early destruction is not missed.
    std::stop_callback onStop(stop, [cancel = cancel] { cancel(); });
    worker_.start(workerCtx);
    cancel();
  });
}

void syncEngine::broadcast(const Context& ctx, const synceng::Job& job) const {
  if (services_.Broadcast) services_.Broadcast(ctx, job);
}

Result<synceng::Job> syncEngine::Job(const Context& ctx, const std::string& bucket) {
  auto job = jobService_->get(ctx, bucket);
  if (!job) return Unexpected(errors::Errorf("failed to get job for bucket \"{}\": {}", bucket, job.error()));
  return job;
}

Result<std::vector<synceng::Job>> syncEngine::ListJobs(const Context& ctx) { return jobService_->list(ctx); }

Result<synceng::Job> syncEngine::CreateJob(const Context& ctx, const std::string& bucket, const std::string& fromRegion,
                                           const std::string& toRegion, const std::string& state) {
  if (state != kStateReady) return Unexpected(ErrInvalidInitialState);
  // One clock reading fills all four times, so a new job shows them equal.
  const TimePoint now = Now();
  synceng::Job job{.Bucket = bucket,
                   .FromRegion = fromRegion,
                   .ToRegion = toRegion,
                   .CreatedAt = now,
                   .LastStateChangeAt = now,
                   .LastResetAt = now,
                   .State = state,
                   .Heartbeat = now};
  // The job is stored before it is broadcast: when the bucket has a job already, the error returns
  // here and no listener hears of a second one.
  VORERERO_RETURN_IF_ERROR(jobService_->add(ctx, job));
  broadcast(ctx, job);
  return job;
}

Error syncEngine::RemoveJob(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(synceng::Job removed, jobService_->remove(ctx, bucket));
  // The removed record, so that a console can tell which job went; for a
  // bucket without job the record names only the bucket.
  if (removed.Bucket.empty()) removed.Bucket = bucket;
  broadcast(ctx, removed);
  return {};
}

Result<synceng::Job> syncEngine::getAvailableJob(const Context& ctx) {
  VORERERO_TRY(synceng::Job job, jobService_->reserveAvailable(ctx, heartbeatTimeout_));
  std::string reason;
  // The stored job is running under this reservation by now, which is what allows inactivateJob to
  // change it. The bucket may have moved since the job was created: if the job leads to region B
  // and the bucket now lies in A, copying would fill the wrong region. A failed lookup makes the
  // job inactive too.
  auto region = regionProvider_(ctx, job.Bucket);
  if (!region) {
    reason = fmt::format("failed to get region for bucket: {}", region.error().Message());
  } else if (region->empty()) {
    reason = "virtual bucket no longer exists";
  } else if (*region != job.ToRegion) {
    reason = ErrBucketConfigIncompatible.Message();
  } else {
    return job;
  }
  // The worker treats the empty job as a finished run.
  (void)inactivateJob(ctx, job, reason);  // a failure leaves the job to the next reservation
  return synceng::Job{};
}

// The state is checked twice: in the caller's copy, which spares a database call, and in the
// stored row inside the update. There the order decides the error: a job already done gives
// "cannot transition to done from state done", one running under another reservation gives
// ErrJobStateChanged.
std::pair<synceng::Job, Error> syncEngine::transition(const Context& ctx, const synceng::Job& job, std::string_view to,
                                                      const std::string& reason) {
  auto refused = [&](const std::string& from) {
    return errors::Errorf("cannot transition to {} from state {}", to, from);
  };
  if (job.State != kStateRunning) return {synceng::Job{}, refused(job.State)};
  return jobService_->update(ctx, job.Bucket, [&](synceng::Job& j, TimePoint now) -> Error {
    if (j.State != kStateRunning) return refused(j.State);
    if (!sameReservation(j, job)) return ErrJobStateChanged;
    j.PreviousState = job.State;
    j.State = to;
    j.LastStateChangeAt = now;
    j.StateInactiveReason = reason;
    return {};
  });
}

Error syncEngine::inactivateJob(const Context& ctx, const synceng::Job& job, const std::string& reason) {
  return transition(ctx, job, kStateInactive, reason).second;
}

Error syncEngine::completeJob(const Context& ctx, const synceng::Job& job) {
  // The new state is committed before the cleanup is scheduled, so a refused completion schedules
  // nothing. When only the scheduling fails, the error is returned although the job stays done.
  auto [stored, err] = transition(ctx, job, kStateDone, "");
  if (err) {
    services_.LogIf(ctx, errors::Errorf("failed to update job: {}", err));
    return err;
  }
  broadcast(ctx, stored);
  auto provider = deleteUnusedUpstreamBucketsProvider();
  // Holds the failure, despite its name: an empty error means that nothing has gone wrong so far.
  Error scheduled = provider ? Error() : errors::New("no Delete Unused Upstream Buckets task provider is registered");
  if (provider) {
    auto id = taskRunner_->Schedule(ctx, std::chrono::system_clock::now(),
                                    fmt::format("Deleting unused upstream buckets for bucket \"{}\"", job.Bucket),
                                    provider(job.Bucket));
    if (!id) scheduled = id.error();
  }
  if (scheduled) {
    Error e = errors::Errorf("unuable to schedule upstream bucket cleanup task for \"{}\": {}", job.Bucket, scheduled);
    services_.LogIf(ctx, e);
    return e;
  }
  return {};
}

std::pair<synceng::Job, Error> syncEngine::recordProgress(const Context& ctx, const synceng::Job& job,
                                                          const std::string& key, const std::string& version,
                                                          bool skipped, int64_t bytes) {
  // The change is applied to the stored record, and the caller's job supplies only the bucket and
  // the reservation, so counts stored since the caller's copy survive. With 3 transferred and 100
  // bytes stored, a copy of 42 bytes gives 4 and 142; a skip raises SkippedTotal alone.
  auto [stored, err] = jobService_->update(ctx, job.Bucket, [&](synceng::Job& j, TimePoint now) -> Error {
    if (!sameReservation(j, job)) return ErrJobStateChanged;
    j.LastProcessedObject = key;
    // "null" is S3's name for the version of an unversioned object, so the resume position never
    // holds an empty version.
    j.LastProcessedObjectVersion = version.empty() ? "null" : version;
    if (skipped) {
      j.SkippedTotal += 1;
    } else {
      j.TransferredTotal += 1;
      j.TransferredBytes += bytes;
    }
    j.Heartbeat = now;
    return {};
  });
  err = stateChangedIfGone(err);
  if (!err) broadcast(ctx, stored);
  return {std::move(stored), std::move(err)};
}

std::pair<synceng::Job, Error> syncEngine::recordObjectTransferred(const Context& ctx, const synceng::Job& job,
                                                                   const transferResult& result) {
  return recordProgress(ctx, job, result.objName, result.objVersion, false, result.bytesCopied);
}

std::pair<synceng::Job, Error> syncEngine::recordObjectSkipped(const Context& ctx, const synceng::Job& job,
                                                               const skipResult& skipped) {
  return recordProgress(ctx, job, skipped.objName, skipped.objVersion, true, 0);
}

std::pair<synceng::Job, Error> syncEngine::heartbeat(const Context& ctx, const synceng::Job& job) {
  auto [stored, err] = jobService_->update(ctx, job.Bucket, [&](synceng::Job& j, TimePoint now) -> Error {
    if (!sameReservation(j, job)) return ErrJobStateChanged;
    j.Heartbeat = now;
    return {};
  });
  return {std::move(stored), stateChangedIfGone(err)};
}

}  // namespace vorerero::synceng
