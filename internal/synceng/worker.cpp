// The sync worker: reserves a job, walks the bucket's versions in registry
// order and moves each one's data into the job's target region.
#include <exception>
#include <optional>
#include <thread>

#include "internal/synceng/engine_impl.h"
#include "internal/synceng/task_hooks.h"
#include "pkg/base/chan.h"
#include "pkg/base/sync.h"

namespace vorerero::synceng {

namespace {

constexpr const char* kListAPI = "SyncListObjects";
constexpr const char* kRefreshAPI = "SyncGetObjectInfo";
constexpr const char* kCopyAPI = "SyncCopySegmentInstance";
constexpr const char* kDeleteAPI = "SyncDeleteSegmentInstance";

// The instance of version to move: in each segment the first live one
// outside the cache regions and the target region, a later segment's choice
// replacing an earlier one's. inTarget: its segment has a live copy in the
// target already. unfinished: instances outside the caches and the target
// that a deletion marked but did not remove (a process stopped between the
// two), which nothing else would ever remove.
struct instanceChoice {
  const SourceInstance* instance = nullptr;
  bool inTarget = false;
  std::vector<std::string> unfinished;
};

instanceChoice chooseInstance(const SourceVersion& version, const std::string& toRegion) {
  instanceChoice choice;
  for (const SourceSegment& segment : version.Segments) {
    const SourceInstance* first = nullptr;
    bool inTarget = false;
    for (const SourceInstance& i : segment.Instances) {
      if (i.CacheRegion) continue;
      if (i.Tombstone) {
        if (i.RegionID != toRegion) choice.unfinished.push_back(i.ID);
      } else if (i.RegionID == toRegion) {
        inTarget = true;
      } else if (!first) {
        first = &i;
      }
    }
    if (first) {
      choice.instance = first;
      choice.inTarget = inTarget;
    }
  }
  return choice;
}

// Runs t and its follow-ups back to back until one ends the work, fails, or
// ctx ends; the last result.
task::RunResult runToEnd(const Context& ctx, task::Runner& runner, const std::shared_ptr<task::Task>& t) {
  task::RunResult r = t->Run(ctx, runner);
  while (r.Task && !r.Err && !ctx.Done()) r = r.Task->Run(ctx, runner);
  return r;
}

}  // namespace

void syncEngineWorker::start(const Context& ctx) {
  try {
    while (!ctx.Done()) {
      auto job = eng_.getAvailableJob(ctx);
      if (!job) {
        if (ctx.WaitFor(eng_.times().idleWait)) return;
        continue;
      }
      if (!job->Bucket.empty()) runJob(ctx, *job);
      if (ctx.WaitFor(eng_.times().pauseAfterRun)) return;
    }
  } catch (const std::exception& e) {
    if (auto log = eng_.runner().Logger()) log->Error(fmt::format("synceng worker panic - {}", e.what()), {});
  } catch (...) {
    if (auto log = eng_.runner().Logger()) log->Error("synceng worker panic - unknown fault", {});
  }
}

Result<synceng::Job> syncEngineWorker::ownJob(const Context& ctx, const std::string& bucket, TimePoint owned) {
  VORERERO_TRY(synceng::Job job, eng_.Job(ctx, bucket));
  if (job.State != kStateRunning || job.LastStateChangeAt != owned) return Unexpected(ErrJobStateChanged);
  return job;
}

void syncEngineWorker::runJob(const Context& ctx, const synceng::Job& job) {
  const TimePoint owned = job.LastStateChangeAt;
  synceng::Job current = job;
  for (;;) {
    if (ctx.Done()) return;  // shutdown: the job stays running for a take-over
    auto batch = fetchListOfObjects(ctx, current);
    if (!batch) {
      (void)eng_.inactivateJob(ctx, current, "failed to list objects from source bucket");
      return;
    }
    if (batch->empty()) {
      (void)eng_.completeJob(ctx, current);  // logged there; a failed clean-up leaves the job done
      return;
    }
    for (const SourceVersion& listed : *batch) {
      if (ctx.Done() || current.State != kStateRunning) return;
      auto info = refreshObjectInfo(ctx, current, listed);
      if (!info && errors::Is(info.error(), ErrObjectNotFound)) {
        // Gone since the listing: passed over, and the resume position
        // moves past it, so the next listing does not return it again.
        auto fresh = ownJob(ctx, current.Bucket, owned);
        if (!fresh) return;
        auto [stored, err] = eng_.recordObjectSkipped(ctx, *fresh, {listed.Key, listed.VersionID});
        if (err) return;
        current = std::move(stored);
        continue;
      }
      if (!info) {
        (void)eng_.inactivateJob(ctx, current, fmt::format("failed to refresh object info: {}", listed.Key));
        return;
      }
      auto moved = transferObject(ctx, current, owned, *info);
      if (!moved) {
        if (ctx.Done() || errors::Is(moved.error(), ErrJobStateChanged)) return;
        (void)eng_.inactivateJob(ctx, current, fmt::format("error transferring object {}", info->Key));
        return;
      }
      auto fresh = ownJob(ctx, current.Bucket, owned);
      if (!fresh) return;
      // A recording that fails ends the run: going on would leave the
      // resume position behind what was moved.
      auto [stored, err] = eng_.recordObjectTransferred(ctx, *fresh, *moved);
      if (err) return;
      current = std::move(stored);
    }
  }
}

Result<std::vector<SourceVersion>> syncEngineWorker::fetchListOfObjects(const Context& ctx, const synceng::Job& job) {
  const Context step = eng_.services().StepContext(ctx, kListAPI, job.Bucket, "");
  return eng_.services().ListVersions(step, job.Bucket, job.LastProcessedObject, job.LastProcessedObjectVersion,
                                      eng_.times().listingBatch);
}

Result<SourceVersion> syncEngineWorker::refreshObjectInfo(const Context& ctx, const synceng::Job& job,
                                                          const SourceVersion& listed) {
  const Context step = eng_.services().StepContext(ctx, kRefreshAPI, job.Bucket, listed.Key);
  return eng_.services().ObjectInfo(step, job.Bucket, listed.Key, listed.VersionID.empty() ? "null" : listed.VersionID);
}

Result<transferResult> syncEngineWorker::transferObject(const Context& ctx, const synceng::Job& job, TimePoint owned,
                                                        const SourceVersion& version) {
  const instanceChoice choice = chooseInstance(version, job.ToRegion);
  int64_t copied = 0;

  // A segment that has its copy in the target already (a run that stopped
  // between the copy and the deletion) is not copied a second time.
  if (choice.instance && !choice.inTarget) {
    const SourceInstance source = *choice.instance;
    auto copyProvider = copySegmentInstanceTaskProvider();
    if (!copyProvider) return Unexpected(errors::New("no Copy Segment Instance task provider is registered"));
    const Context step = eng_.services().StepContext(ctx, kCopyAPI, job.Bucket, version.Key);
    auto [copyCtx, cancel] = Context::WithCancel(step);
    auto result = std::make_shared<Chan<task::RunResult>>(1);
    std::jthread heartbeats([&, copyCtx = copyCtx] {
      auto held = ownJob(step, job.Bucket, owned);
      if (!held) return;
      synceng::Job current = *held;
      while (!copyCtx.WaitFor(eng_.heartbeatPeriod())) {
        auto [stored, err] = eng_.heartbeat(copyCtx, current);
        // Only a job no longer this worker's ends the beats: one lost to a
        // passing database fault would leave the rest of a long copy
        // without heartbeat, and another process would take the job over
        // and start the copy again.
        if (errors::Is(err, ErrJobStateChanged)) return;
        if (!err) current = std::move(stored);
      }
    });
    std::jthread copier([&, copyCtx = copyCtx, result] {
      task::RunResult r = runToEnd(copyCtx, eng_.runner(), copyProvider(source.ID, false, true));
      if (!r.Err && r.Task) r.Err = copyCtx.Err();  // stopped before its end
      (void)result->TrySend(std::move(r));          // capacity 1: never waits
    });
    // Declared after the threads: runs first, so they end before the joins.
    ScopeGuard stop([&cancel = cancel] { cancel(); });

    std::optional<task::RunResult> done;
    while (!done) {
      auto [wait, endWait] = Context::WithTimeout(ctx, eng_.times().stateCheck);
      done = result->Recv(wait);
      endWait();
      if (done) break;
      if (ctx.Done()) return Unexpected(ctx.Err());
      if (!ownJob(step, job.Bucket, owned)) return Unexpected(ErrJobStateChanged);
    }
    if (done->Err) return Unexpected(done->Err);
    copied = source.ActualSize;
  }

  std::vector<std::string> deletions = choice.unfinished;
  if (choice.instance) deletions.push_back(choice.instance->ID);
  for (const std::string& id : deletions) VORERERO_RETURN_IF_ERROR(deleteInstance(job, version.Key, id));
  return transferResult{version.Key, version.VersionID, copied};
}

Error syncEngineWorker::deleteInstance(const synceng::Job& job, const std::string& key, const std::string& instanceID) {
  auto deleteProvider = deleteSegmentInstanceTaskProvider();
  if (!deleteProvider) return errors::New("no Delete Segment Instance task provider is registered");
  // Under a task's deadline: a backend that never answers would otherwise
  // hold this worker, and every job after, for ever.
  const Context step = eng_.services().StepContext(Context::Background(), kDeleteAPI, job.Bucket, key);
  auto [deletion, endDeletion] = Context::WithTimeout(step, eng_.times().deletionDeadline);
  task::RunResult deleted = deleteProvider(instanceID)->Run(deletion, eng_.runner());
  endDeletion();
  return deleted.Err;
}

}  // namespace vorerero::synceng
