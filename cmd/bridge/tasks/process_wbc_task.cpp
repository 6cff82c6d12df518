// The processing of an object that has just landed in the write-back cache:
// event-driven policies, expiry, and the copy to the bucket's region.
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/instance_data.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/bridge/tasks/services.h"
#include "cmd/bridge/tasks/transfer_context.h"
#include "cmd/get_object_reader.h"
#include "cmd/http_header.h"
#include "cmd/object_options.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/records.h"
#include "pkg/edp/system.h"
#include "pkg/middleware/encrypt_objects.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/task/runner.h"
#include "pkg/wbc/process_client.h"

namespace vorerero::bridge::tasks {

namespace {

// Reads the instance, decrypted when it is encrypted, and lets the
// policies judge the plaintext.
Result<edp::Evaluation> evaluateEventDrivenPolicies(const Context& ctx, edp::System& system,
                                                    const ProcessWriteBackCacheObjectTask& t,
                                                    const conf::VirtualBucket& bucket,
                                                    const objectregistry::SegmentInstance& instance) {
  const int64_t size = instance.Segment ? instance.Segment->Size : 0;
  VORERERO_TRY(std::shared_ptr<Bridge> b, requireBridge(*services()));
  auto lookup =
      middleware::NewEncryptionLayer(router::NewSegmentLookupBackend(services()->routing), false, [b] { return b; });
  cmd::ObjectOptions opts;
  opts.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(instance);
  VORERERO_TRY(auto reader,
               lookup->GetObjectNInfo(ctx, conf::VirtualBucket{}, "", nullptr, cmd::Header{}, cmd::readLock, opts));
  auto evaluation = system.Evaluate(ctx, bucket.Name, t.Key, size, *reader);
  (void)(reader)->Close();  // the evaluation is what counts
  return evaluation;
}

task::RunResult process(ProcessWriteBackCacheObjectTask& t, const Context& runCtx, task::Runner& runner, Logger& log) {
  auto reg = requireRegistry();
  if (!reg) return t.scheduleRetry(log, reg.error());
  auto instance = (*reg)->SegmentInstanceByID(runCtx, t.SegmentInstanceID);
  if (!instance) {
    // Only an instance that is gone ends the task: after a passing database
    // failure the object would otherwise stay in the cache for ever.
    if (errors::Is(instance.error(), objectregistry::ErrSegmentInstanceNotFound)) return {.Err = instance.error()};
    return t.scheduleRetry(log, instance.error());
  }
  // The policies may read the whole object: the rest of the run has a
  // deadline of its own that grows with the object's size, so that neither
  // the read nor the steps after it fail on the runner's deadline for a
  // large object, which would then never leave the cache.
  transferContext own(runCtx, instance->Segment ? instance->Segment->Size : 0);
  const Context& ctx = own.ctx;
  const auto s = services();
  auto facade = requireBridge(*s);
  if (!facade) return t.scheduleRetry(log, facade.error());
  auto bucket = (*facade)->GetBucketByIDInAnyState(ctx, t.BucketID.String());
  if (!bucket) {
    if (errors::Is(bucket.error(), conf::ErrVirtualBucketNotFound)) return {.Err = bucket.error()};
    return t.scheduleRetry(log, bucket.error());
  }

  std::optional<edp::Evaluation> evaluation;
  if (!t.SkipEDP) {
    if (auto system = edp::activeSystem()) {
      auto e = evaluateEventDrivenPolicies(ctx, **system, t, *bucket, *instance);
      if (!e) return t.scheduleRetry(log, e.error());
      evaluation = std::move(*e);
    }
  }
  if (evaluation && evaluation->ExpirationParams) {
    if (auto expiry = evaluation->ExpirationParams->time()) {
      if (Error err = (*reg)->SetObjectExpiryBySegmentInstance(ctx, t.SegmentInstanceID, *expiry)) {
        return t.scheduleRetry(log, err);
      }
    }
  }
  const bool encrypt = evaluation && evaluation->Encrypt;
  const bool keepCached = inWriteBackCache(*instance) && wbc::ReadCacheEnabled.load() && bucket->Caching;

  objectregistry::ScheduledTask copy = processedCopyTask(t.SegmentInstanceID, keepCached, encrypt);
  auto scheduled = runner.Schedule(ctx, std::chrono::system_clock::now(), copy.Description, copy.Task);
  if (!scheduled) return t.scheduleRetry(log, scheduled.error());
  return {};
}

}  // namespace

objectregistry::ScheduledTask processedCopyTask(const std::string& instanceID, bool keepCached, bool encrypt) {
  auto copy = std::make_shared<CopySegmentInstanceTask>();
  copy->SegmentInstanceID = instanceID;
  copy->DeleteSourceOnSuccess = !keepCached;
  copy->EnsureEncrypted = encrypt;
  return {.Task = std::move(copy), .Description = fmt::format("Copy segment instance {}", instanceID)};
}

objectregistry::ScheduledTask uploadCopyTask(const objectregistry::SegmentInstance& instance, bool bucketCaching,
                                             bool skipEDP, bool edpActive, bool readCacheEnabled) {
  // Processing would evaluate policies, or could not tell where the
  // instance lies without loading it.
  if ((edpActive && !skipEDP) || !inWriteBackCache(instance)) return {};
  // What processing decides without an evaluation: no expiry, no
  // encryption, and the cached copy kept when the bucket caches.
  return processedCopyTask(instance.ID, readCacheEnabled && bucketCaching, false);
}

task::RunResult ProcessWriteBackCacheObjectTask::Run(const Context& ctx, task::Runner& runner) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  return recoverFault([&] { return process(*this, ctx, runner, *log); },
                      [&](const Error& fault) { return scheduleRetry(*log, fault); });
}

}  // namespace vorerero::bridge::tasks
