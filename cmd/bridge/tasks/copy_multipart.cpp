// The multipart way of a copy: the upload advances part by part over
// several runs, each handing the task back with its progress (a
// continuation) once the run context has ended, so a restart resumes from
// the last stored part.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/copy_source.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/crypto/dare_size.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/middleware_layer.h"
#include "pkg/base/unavailable.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/task/runner.h"

namespace vorerero::bridge::tasks {

task::RunResult CopySegmentInstanceTask::continuation() const {
  return task::RunResult{.Task = std::make_shared<CopySegmentInstanceTask>(*this),
                         .Description = fmt::format("Upload segment instance {}", SegmentInstanceID),
                         .At = std::chrono::system_clock::now()};
}

task::RunResult CopySegmentInstanceTask::performMultipartUpload(const Context& ctx, const Context& runCtx,
                                                                task::Runner& runner,
                                                                const objectregistry::PgRegistry& reg,
                                                                const objectregistry::SegmentInstance& source,
                                                                cmd::MiddlewareLayer& writeLayer,
                                                                const conf::VirtualBucket& bucket) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  if (Progress->UpstreamUploadID.empty()) {
    cmd::ObjectOptions opts{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(),
                            .CoderDataSize = Progress->CoderDataSize};
    auto uploadID = writeLayer.NewMultipartUpload(ctx, bucket, Progress->UpstreamKey, opts);
    if (!uploadID) return scheduleRetry(*log, uploadID.error());
    Progress->UpstreamUploadID = *uploadID;
    Progress->SegmentConfig = opts.ActiveSegment->Config;
    // The upload id is stored before any part is sent.
    return continuation();
  }

  // Aborts the upload after the target region changed under it.
  auto regionChanged = [&] {
    (void)abortUpload(ctx, writeLayer, bucket);  // the next run starts over either way
    return scheduleRetry(*log, errTargetRegionChanged);
  };
  for (;;) {
    auto valid = targetRegionStillValid(ctx, bucket);
    if (!valid) return scheduleRetry(*log, valid.error());
    if (!*valid) return regionChanged();
    auto allSent = uploadNextPart(ctx, source, writeLayer, bucket);
    if (!allSent) {
      if (errors::As<cmd::InvalidUploadID>(allSent.error())) {
        (void)abortUpload(ctx, writeLayer, bucket);  // the target has lost it already
      }
      return scheduleRetry(*log, allSent.error());
    }
    if (*allSent) break;
    if (runCtx.Done()) {
      if (AbortUploadOnContextCancel) (void)abortUpload(ctx, writeLayer, bucket);  // the caller stops the copy
      return continuation();
    }
    // The run's own deadline ends it between parts too, with nothing lost.
    if (ctx.Done()) return continuation();
  }

  auto valid = targetRegionStillValid(ctx, bucket);
  if (!valid) return scheduleRetry(*log, valid.error());
  if (!*valid) return regionChanged();
  auto instance = completeUpload(ctx, source, writeLayer, bucket);
  if (!instance) {
    (void)abortUpload(ctx, writeLayer, bucket);  // the retry starts a new upload
    return scheduleRetry(*log, instance.error());
  }
  if (Error err = reg.SaveSegmentInstance(ctx, *instance)) {
    // The record may have committed all the same, naming this upload: it
    // stays, and the next run finds it recorded or writes it again.
    if (errors::Is(err, ErrOutcomeUnknown)) return scheduleRetry(*log, err);
    if (!errors::Is(err, objectregistry::ErrSegmentInstanceExists)) {
      (void)deletedUploadedObject(ctx, writeLayer, *instance);  // a copy left behind is only wasted space
      // A segment deleted meanwhile took its instances with it.
      if (errors::Is(err, objectregistry::ErrSegmentNotFound)) return {.Err = err};
      return scheduleRetry(*log, err);
    }
    dropSecondCopy(ctx, reg, writeLayer, *instance);
  }
  (void)scheduleSourceSegmentInstanceDeletion(ctx, runner, reg, source);  // the copy is done either way
  return {};
}

Result<bool> CopySegmentInstanceTask::uploadNextPart(const Context& ctx, const objectregistry::SegmentInstance& source,
                                                     cmd::MiddlewareLayer& writeLayer,
                                                     const conf::VirtualBucket& bucket) {
  VORERERO_TRY(const int64_t size, source.ActualSize());
  const auto sent = static_cast<int64_t>(Progress->UploadedParts.size());
  const int64_t start = sent * Progress->PartSize;
  const int64_t end = std::min(start + Progress->PartSize, size);
  if (start > end) return true;

  VORERERO_TRY(sourceStream stream, openSource(ctx, source, start, end));
  auto instance = std::make_shared<objectregistry::SegmentInstance>();
  instance->Config = Progress->SegmentConfig;
  VORERERO_TRY(cmd::PartInfo part,
               writeLayer.PutObjectPart(ctx, bucket, Progress->UpstreamKey, Progress->UpstreamUploadID, sent + 1,
                                        *stream.upload, cmd::ObjectOptions{.ActiveSegment = instance}));
  Progress->UploadedParts.push_back(
      {.PartNumber = static_cast<int>(part.PartNumber), .UpstreamETag = part.ETag, .Size = end - start});
  return end == size;
}

Result<objectregistry::SegmentInstance> CopySegmentInstanceTask::completeUpload(
    const Context& ctx, const objectregistry::SegmentInstance& source, cmd::MiddlewareLayer& writeLayer,
    const conf::VirtualBucket& bucket) {
  std::vector<cmd::CompletePart> parts;
  parts.reserve(Progress->UploadedParts.size());
  for (const uploadedPartInfo& p : Progress->UploadedParts) {
    // Each part encrypted on the way is one DARE stream of its source bytes.
    const int64_t stored = Progress->PerformEncryption ? crypto::DAREEncryptedSize(p.Size) : 0;
    parts.push_back({.PartNumber = p.PartNumber, .ETag = p.UpstreamETag, .Size = p.Size, .UpstreamSize = stored});
  }
  auto instance = std::make_shared<objectregistry::SegmentInstance>();
  instance->ID = Progress->UpstreamKey;
  instance->SegmentID = source.SegmentID;
  instance->Segment = source.Segment;
  instance->VirtualRegionID = Progress->TargetRegion;
  instance->Config.Encryption =
      Progress->PerformEncryption ? Progress->SegmentConfig.Encryption : source.Config.Encryption;
  VORERERO_RETURN_IF_ERROR(writeLayer.CompleteMultipartUpload(ctx, bucket, Progress->UpstreamKey,
                                                              Progress->UpstreamUploadID, parts,
                                                              cmd::ObjectOptions{.ActiveSegment = instance}));
  return *instance;
}

Error CopySegmentInstanceTask::abortUpload(const Context& ctx, cmd::MiddlewareLayer& writeLayer,
                                           const conf::VirtualBucket& bucket) {
  if (!Progress) return {};
  Error err = writeLayer.AbortMultipartUpload(ctx, bucket, Progress->UpstreamKey, Progress->UpstreamUploadID, {});
  Progress.reset();
  return err;
}

}  // namespace vorerero::bridge::tasks
