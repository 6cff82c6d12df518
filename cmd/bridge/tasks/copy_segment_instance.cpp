// The copy of a segment instance into its bucket's region: the run, the
// preparation of the progress record, the single upload and what becomes
// of the source. The multipart way is in copy_multipart.cpp.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/copy_source.h"
#include "cmd/bridge/tasks/instance_data.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/bridge/tasks/services.h"
#include "cmd/bridge/tasks/transfer_context.h"
#include "cmd/middleware_layer.h"
#include "kolvi/pkg/kolvi/profile.h"
#include "pkg/base/unavailable.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/virtual_bucket.h"
#include "pkg/conf/virtual_region.h"
#include "pkg/middleware/encrypt_objects.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/task/runner.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"
#include "tarnel/pkg/tarnel/coder.h"

namespace vorerero::bridge::tasks {

namespace {

Error bucketDeleted(const UUID& bucketID) {
  return errors::Errorf("skipping segment instance copy, bucket \"{}\" is deleted", bucketID.String());
}

Error segmentCondemned(const std::string& segmentID) {
  return errors::Errorf("skipping segment instance copy, segment \"{}\" is condemned", segmentID);
}

// Parts of at most a ten-thousandth of the source (rounded up, so that no
// copy needs more than 10000 parts), at least the floor, at most the source.
int64_t basePartSize(int64_t size) {
  constexpr int64_t kMaxParts = 10000;
  const int64_t share = size / kMaxParts + (size % kMaxParts != 0 ? 1 : 0);
  return std::min(std::max(share, detail::copyPartSizeFloor.load()), size);
}

// The bytes one run may move: the whole source in one upload, else at most
// about two parts (the run sends parts until its run context ends).
int64_t runBytes(int64_t size, const std::optional<copySegmentInstanceProgress>& progress) {
  if (!progress || partCount(size, progress->PartSize) < 2) return size;
  return std::min(size, 2 * progress->PartSize);
}

}  // namespace

task::RunResult CopySegmentInstanceTask::Run(const Context& ctx, task::Runner& runner) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  return recoverFault([&] { return run(ctx, runner); }, [&](const Error& err) { return scheduleRetry(*log, err); });
}

task::RunResult CopySegmentInstanceTask::run(const Context& runCtx, task::Runner& runner) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  auto reg = requireRegistry();
  if (!reg) return scheduleRetry(*log, reg.error());
  std::shared_ptr<const Services> svc = services();
  auto bridge = requireBridge(*svc);
  if (!bridge) return scheduleRetry(*log, bridge.error());

  // No instance can have an id that is not a UUID; asked for, the database
  // would fail the query on every retry.
  if (!UUID::Parse(SegmentInstanceID)) return {.Err = objectregistry::ErrSegmentInstanceNotFound};
  // The registry and configuration steps before the size is known.
  transferContext lookup(runCtx, 0);
  // Nothing is left to copy: an upload an earlier run opened is aborted,
  // and the task ends with why.
  auto nothingToCopy = [&](const Context& ctx, Error why) -> task::RunResult {
    if (Progress && !Progress->UpstreamUploadID.empty()) {
      auto target = lookupTargetBackendAndBucketFromTaskProgress(ctx);
      if (!target) {
        if (errors::Is(target.error(), conf::ErrVirtualBucketNotFound)) {
          return {.Err = bucketDeleted(Progress->TargetBucket)};
        }
        return scheduleRetry(*log, target.error());
      }
      auto writeLayer = middleware::NewRouterLayer(target->router);
      if (Error err = abortUpload(ctx, *writeLayer, *target->bucket)) {
        log->Error("failed to abort multipart upload", {{"error", err.Message()}});
      }
    }
    return {.Err = std::move(why)};
  };
  auto source = (*reg)->SegmentInstanceByID(lookup.ctx, SegmentInstanceID);
  if (!source) {
    // Only a missing instance ends the task; a passing database failure
    // would otherwise leave the instance uncopied for good.
    if (!errors::Is(source.error(), objectregistry::ErrSegmentInstanceNotFound)) {
      return scheduleRetry(*log, source.error());
    }
    return nothingToCopy(lookup.ctx, source.error());
  }
  if (!source->Segment) return scheduleRetry(*log, errors::New("segment instance loaded without its segment"));
  // A condemned segment (its version was replaced or deleted) goes with
  // all its instances by its own deletion task: a copy would be work thrown
  // away, and one recorded while that task runs holds the deletion back
  // until its retry.
  if (source->Segment->Tombstone) return nothingToCopy(lookup.ctx, segmentCondemned(source->SegmentID));

  auto bucket = (*bridge)->GetBucketByIDInAnyState(lookup.ctx, source->Segment->VirtualBucketID.String());
  if (!bucket) {
    if (errors::Is(bucket.error(), conf::ErrVirtualBucketNotFound)) {
      (void)scheduleSourceSegmentInstanceDeletion(lookup.ctx, runner, **reg, *source);  // the task ends either way
      return {.Err = bucketDeleted(source->Segment->VirtualBucketID)};
    }
    return scheduleRetry(*log, bucket.error());
  }

  if (!Progress) {
    std::shared_ptr<conf::VirtualRegion> region = bucket->VirtualRegion;
    if (!region || region->ID != bucket->VirtualRegionID) {
      auto loaded = (*bridge)->GetVirtualRegionByID(lookup.ctx, bucket->VirtualRegionID.String());
      if (!loaded) return scheduleRetry(*log, loaded.error());
      region = std::make_shared<conf::VirtualRegion>(*loaded);
    }
    if (Error err = initProgress(*source, *region, *bucket)) return scheduleRetry(*log, err);
  }

  // The copy goes to the region the progress record names, also when the
  // bucket has moved since: an open upload or a stored copy must be undone
  // where it was made.
  auto router = svc->routing->NewBackendRouterFromRegionID(lookup.ctx, Progress->TargetRegion.String());
  if (!router) return scheduleRetry(*log, router.error());
  // A copy to be encrypted on the way passes the encryption layer, forced,
  // in front of the router; any other is copied as it lies.
  std::shared_ptr<cmd::MiddlewareLayer> writeLayer = middleware::NewRouterLayer(*router);
  if (Progress->PerformEncryption) {
    writeLayer = middleware::NewEncryptionLayer(std::move(writeLayer), true, [b = *bridge] { return b; });
  }

  // A run after a crash that followed the copy's recording: the region
  // holds the segment already, and nothing is written to it again (a
  // rewrite in place, or the rollback of one that fails, would put the
  // recorded copy at risk while its source is being deleted).
  auto copied = copyInRegion(lookup.ctx, **reg, *source);
  if (!copied) return scheduleRetry(*log, copied.error());
  if (*copied) {
    if (!Progress->UpstreamUploadID.empty() && **copied != Progress->UpstreamKey) {
      (void)abortUpload(lookup.ctx, *writeLayer, *bucket);  // a second copy's open upload
    }
    (void)scheduleSourceSegmentInstanceDeletion(lookup.ctx, runner, **reg, *source);  // the copy is done either way
    return {};
  }

  auto size = source->ActualSize();
  if (!size) return scheduleRetry(*log, size.error());
  transferContext transfer(runCtx, runBytes(*size, Progress));
  task::RunResult done =
      partCount(*size, Progress->PartSize) < 2
          ? performSimpleUpload(transfer.ctx, runCtx, runner, **reg, *source, *writeLayer, *bucket)
          : performMultipartUpload(transfer.ctx, runCtx, runner, **reg, *source, *writeLayer, *bucket);
  if (!done.Task || !done.Err) return done;
  // A failed run whose source went meanwhile (its version replaced, the
  // segment's deletion removing the cached bytes as they were read) ends:
  // a retry would only find nothing to copy a minute later.
  transferContext recheck(runCtx, 0);
  auto now = (*reg)->SegmentInstanceByID(recheck.ctx, SegmentInstanceID);
  if (!now && errors::Is(now.error(), objectregistry::ErrSegmentInstanceNotFound)) {
    return nothingToCopy(recheck.ctx, now.error());
  }
  if (now && now->Segment && now->Segment->Tombstone) {
    return nothingToCopy(recheck.ctx, segmentCondemned(now->SegmentID));
  }
  return done;
}

Result<std::optional<std::string>> CopySegmentInstanceTask::copyInRegion(
    const Context& ctx, const objectregistry::PgRegistry& reg, const objectregistry::SegmentInstance& source) const {
  VORERERO_TRY(objectregistry::Segment segment, reg.SegmentByID(ctx, source.SegmentID));
  for (const auto& i : segment.Instances) {
    if (i.ID != source.ID && i.VirtualRegionID == Progress->TargetRegion) return i.ID;
  }
  return std::nullopt;
}

Error CopySegmentInstanceTask::initProgress(const objectregistry::SegmentInstance& source,
                                            const conf::VirtualRegion& region, const conf::VirtualBucket& bucket) {
  VORERERO_TRY(const int64_t size, source.ActualSize());
  copySegmentInstanceProgress p;
  p.UpstreamKey = UUID::NewRandom().String();
  p.TargetRegion = region.ID;
  p.TargetBucket = bucket.ID;
  const int64_t base = basePartSize(size);
  p.PartSize = p.CoderDataSize = base;
  if (region.DataShards >= 2) {
    auto profile = kolvi::ToProfile(region.PerformanceProfile);
    if (!profile) return conf::ErrPerformanceProfileInvalid;
    const int64_t k = region.DataShards;
    const int64_t span = std::min(size, base * k);
    if (span > 0) {
      VORERERO_TRY(tarnel::Coder coder,
                   tarnel::NewCoderWithSize(tarnel::plugins::KolviPlugin(k, region.ParityShards, *profile), span,
                                            region.DiscardDataShards));
      p.PartSize = std::min(size, coder.AlignShardPartSize(base) * k);
    } else {
      p.PartSize = 0;
    }
    p.CoderDataSize = span;
  }
  // An encrypted source is copied as it lies and keeps its encryption.
  p.PerformEncryption = EnsureEncrypted && !source.Config.Encryption;
  Progress = std::move(p);
  return {};
}

Result<bool> CopySegmentInstanceTask::targetRegionStillValid(const Context& ctx,
                                                             const conf::VirtualBucket& bucket) const {
  VORERERO_TRY(std::shared_ptr<Bridge> b, requireBridge(*services()));
  auto now = b->GetBucketByIDInAnyState(ctx, bucket.ID.String());
  if (!now) {
    if (errors::Is(now.error(), conf::ErrVirtualBucketNotFound)) return false;
    return Unexpected(now.error());
  }
  return Progress && now->VirtualRegionID == Progress->TargetRegion;
}

Result<CopySegmentInstanceTask::targetLookup> CopySegmentInstanceTask::lookupTargetBackendAndBucketFromTaskProgress(
    const Context& ctx) const {
  if (!Progress) return Unexpected(errors::New("copy has no progress record"));
  std::shared_ptr<const Services> svc = services();
  VORERERO_TRY(std::shared_ptr<Bridge> b, requireBridge(*svc));
  targetLookup t;
  VORERERO_TRY(t.router, svc->routing->NewBackendRouterFromRegionID(ctx, Progress->TargetRegion.String()));
  VORERERO_TRY(conf::VirtualBucket bucket, b->GetBucketByIDInAnyState(ctx, Progress->TargetBucket.String()));
  t.bucket = std::make_shared<conf::VirtualBucket>(std::move(bucket));
  return t;
}

task::RunResult CopySegmentInstanceTask::performSimpleUpload(const Context& ctx, const Context& /*runCtx*/,
                                                             task::Runner& runner,
                                                             const objectregistry::PgRegistry& reg,
                                                             const objectregistry::SegmentInstance& source,
                                                             cmd::MiddlewareLayer& writeLayer,
                                                             const conf::VirtualBucket& bucket) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  auto size = source.ActualSize();
  if (!size) return scheduleRetry(*log, size.error());
  auto instance = std::make_shared<objectregistry::SegmentInstance>();
  {
    auto stream = openSource(ctx, source, 0, *size);
    if (!stream) return scheduleRetry(*log, stream.error());
    instance->ID = Progress->UpstreamKey;
    instance->SegmentID = source.SegmentID;
    instance->Segment = source.Segment;
    instance->VirtualRegionID = Progress->TargetRegion;
    cmd::ObjectOptions opts{.ActiveSegment = instance, .Rollbacks = std::make_shared<cmd::Rollbacker>()};
    auto put = writeLayer.PutObject(ctx, bucket, Progress->UpstreamKey, *stream->upload, opts);
    if (!put) {
      (void)opts.Rollbacks->Rollback();  // always succeeds
      return scheduleRetry(*log, put.error());
    }
  }
  if (!Progress->PerformEncryption) instance->Config.Encryption = source.Config.Encryption;

  auto valid = targetRegionStillValid(ctx, bucket);
  if (!valid) return scheduleRetry(*log, valid.error());
  if (!*valid) {
    (void)deletedUploadedObject(ctx, writeLayer, *instance);  // a copy left behind is only wasted space
    return scheduleRetry(*log, errTargetRegionChanged);
  }
  if (Error err = reg.SaveSegmentInstance(ctx, *instance)) {
    // The record may have committed all the same, naming this upload: it
    // stays, and the next run finds it recorded or writes it again.
    if (errors::Is(err, ErrOutcomeUnknown)) return scheduleRetry(*log, err);
    if (!errors::Is(err, objectregistry::ErrSegmentInstanceExists)) {
      (void)deletedUploadedObject(ctx, writeLayer, *instance);  // as above
      // A segment deleted meanwhile took its instances with it.
      if (errors::Is(err, objectregistry::ErrSegmentNotFound)) return {.Err = err};
      return scheduleRetry(*log, err);
    }
    dropSecondCopy(ctx, reg, writeLayer, *instance);
  }
  (void)scheduleSourceSegmentInstanceDeletion(ctx, runner, reg, source);  // the copy is done either way
  return {};
}

// The segment already has its copy in the region: a run that a crash ended
// after recording it (recorded only once stored, so it is whole), and this
// run's work is done. When that run stored it under this run's key (the
// progress record named it) the upload is that copy and stays; otherwise it
// is a second copy and goes. Nothing is removed while that cannot be told.
void CopySegmentInstanceTask::dropSecondCopy(const Context& ctx, const objectregistry::PgRegistry& reg,
                                             cmd::MiddlewareLayer& writeLayer,
                                             const objectregistry::SegmentInstance& instance) {
  auto recorded = reg.SegmentInstanceByID(ctx, instance.ID);
  if (!recorded && errors::Is(recorded.error(), objectregistry::ErrSegmentInstanceNotFound)) {
    (void)deletedUploadedObject(ctx, writeLayer, instance);  // a copy left behind is only wasted space
  }
}

Error CopySegmentInstanceTask::deletedUploadedObject(const Context& ctx, cmd::MiddlewareLayer& writeLayer,
                                                     const objectregistry::SegmentInstance& instance) {
  if (!Progress) return {};
  auto deleted = writeLayer.DeleteObject(
      ctx, conf::VirtualBucket{}, Progress->UpstreamKey,
      cmd::ObjectOptions{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(instance)});
  Progress.reset();
  return deleted ? Error{} : deleted.error();
}

Error CopySegmentInstanceTask::scheduleSourceSegmentInstanceDeletion(
    const Context& ctx, task::Runner& runner, const objectregistry::PgRegistry& reg,
    const objectregistry::SegmentInstance& source) const {
  if (DeleteSourceOnSuccess) {
    auto t = std::make_shared<DeleteSegmentInstanceTask>();
    t->SegmentInstanceID = SegmentInstanceID;
    auto scheduled = runner.Schedule(ctx, std::chrono::system_clock::now(),
                                     fmt::format("Delete segment instance {}", SegmentInstanceID), t);
    return scheduled ? Error{} : scheduled.error();
  }
  if (!inWriteBackCache(source)) return {};
  // The cached bytes stay where they are and count as a read-cache entry
  // from now on.
  VORERERO_TRY(std::shared_ptr<Bridge> b, requireBridge(*services()));
  VORERERO_TRY(conf::VirtualRegion rc, b->GetReadCacheVirtualRegion(ctx));
  return reg.SetSegmentInstanceRegion(ctx, source.ID, rc.ID);
}

}  // namespace vorerero::bridge::tasks
