/*
 * Connects the persistent task types to the code that creates and repeats them. RegisterTaskTypes
 * gives the type registry an instance of each type, then hands factories to the object registry
 * and the sync engine, which can thus obtain tasks without building the structs themselves. The
 * scheduleRetry methods serve the failing runs: each raises the record's counter, copies the
 * record and passes the copy to retryResult with a delay. The delay is linear, fixed or generated
 * up to a maximum, depending on the type.
 */
#include "cmd/bridge/tasks/catalogue.h"

#include <fmt/format.h>

#include "cmd/bridge/tasks/cache_sweep.h"
#include "cmd/bridge/tasks/instance_data.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "internal/synceng/task_hooks.h"
#include "pkg/edp/system.h"
#include "pkg/objectregistry/records.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/wbc/process_client.h"

namespace vorerero::bridge::tasks {

namespace {

// The id is parsed at run time, so a malformed constant comes back as an error from
// RegisterTaskTypes and does not stop the build.
template <class T>
Error registerType(task::TypeRegistry& registry, std::string_view name, std::string_view typeID) {
  VORERERO_TRY(UUID id, UUID::Parse(typeID));
  return registry.RegisterType(std::string(name), id, std::make_shared<T>());
}

// Upper bound handed to generateTaskRetryDelay by both retired-resource tasks, bucket and backend.
constexpr auto kRetiredRetryMaximum = std::chrono::hours(24);

}  // namespace

// The first failure returns at once: types registered before it stay registered, and no factory
// has been handed over yet. Factories come last so that none can produce a task whose type is
// still unregistered.
Error RegisterTaskTypes(task::TypeRegistry& registry) {
  VORERERO_RETURN_IF_ERROR(registerType<DeleteSegmentTask>(registry, kDeleteSegmentTaskName, kDeleteSegmentTaskType));
  VORERERO_RETURN_IF_ERROR(
      registerType<CopySegmentInstanceTask>(registry, kCopySegmentInstanceTaskName, kCopySegmentInstanceTaskType));
  VORERERO_RETURN_IF_ERROR(registerType<DeleteSegmentInstanceTask>(registry, kDeleteSegmentInstanceTaskName,
                                                                   kDeleteSegmentInstanceTaskType));
  VORERERO_RETURN_IF_ERROR(
      registerType<ProcessWriteBackCacheObjectTask>(registry, kProcessWBCTaskName, kProcessWBCTaskType));
  VORERERO_RETURN_IF_ERROR(registerType<DeleteUnusedUpstreamBucketsTask>(registry, kDeleteUnusedUpstreamBucketsTaskName,
                                                                         kDeleteUnusedUpstreamBucketsTaskType));
  VORERERO_RETURN_IF_ERROR(registerType<DeleteRetiredVirtualBucketTask>(registry, kDeleteRetiredVirtualBucketTaskName,
                                                                        kDeleteRetiredVirtualBucketTaskType));
  VORERERO_RETURN_IF_ERROR(
      registerType<DeleteRetiredBackendTask>(registry, kDeleteRetiredBackendTaskName, kDeleteRetiredBackendTaskType));
  VORERERO_RETURN_IF_ERROR(RegisterCacheSweepTaskType(registry));

  // The factories fill in what identifies the work and leave RetryCounter at 0, so a new task
  // begins with the shortest step of its retry delay.
  objectregistry::RegisterDeleteSegmentTaskProvider([](const std::string& segmentID) {
    auto t = std::make_shared<DeleteSegmentTask>();
    t->SegmentID = segmentID;
    return t;
  });
  objectregistry::RegisterObjectUploadProcessingTaskProvider([](const std::string& objectID, const UUID& bucketID,
                                                                const std::string& key, const std::string& instanceID,
                                                                bool skipEDP) {
    auto t = std::make_shared<ProcessWriteBackCacheObjectTask>();
    t->ObjectID = objectID;
    t->BucketID = bucketID;
    t->Key = key;
    t->SegmentInstanceID = instanceID;
    t->SkipEDP = skipEDP;
    return t;
  });
  // The policy system and the read-cache flag are looked up on each call, not captured here, so a
  // change after registration takes effect with the next upload.
  objectregistry::RegisterUploadCopyTaskProvider(
      [](const objectregistry::SegmentInstance& instance, bool bucketCaching, bool skipEDP) {
        return uploadCopyTask(instance, bucketCaching, skipEDP, edp::activeSystem().has_value(),
                              wbc::ReadCacheEnabled.load());
      });
  // EnsureEncrypted stays false and Progress empty, so a copy made here starts from the beginning
  // and does not resume an earlier one.
  synceng::RegisterCopySegmentInstanceTaskProvider(
      [](const std::string& instanceID, bool deleteSourceOnSuccess, bool abortUploadOnContextCancel) {
        auto t = std::make_shared<CopySegmentInstanceTask>();
        t->SegmentInstanceID = instanceID;
        t->DeleteSourceOnSuccess = deleteSourceOnSuccess;
        t->AbortUploadOnContextCancel = abortUploadOnContextCancel;
        return t;
      });
  synceng::RegisterDeleteSegmentInstanceTaskProvider([](const std::string& instanceID) {
    auto t = std::make_shared<DeleteSegmentInstanceTask>();
    t->SegmentInstanceID = instanceID;
    return t;
  });
  synceng::RegisterDeleteUnusedUpstreamBucketsProvider([](const std::string& bucket) {
    auto t = std::make_shared<DeleteUnusedUpstreamBucketsTask>();
    t->Bucket = bucket;
    return t;
  });
  return {};
}

// Each retry raises the counter on a copy of the record, which becomes the
// follow-up; the delay is computed from the counter before it is raised.

task::RunResult DeleteSegmentTask::scheduleRetry(Logger& log, const Error& err) {
  // By the header's 60 s × (n+1), a counter of 0 waits 60 s and the follow-up carries 1, so the
  // next failure waits 120 s; from 29 on the delay stays at 30 min. The counter must be raised
  // before *this is copied, or the follow-up would keep the old count and the delay would never
  // grow.
  const auto delay = linearRetryDelay(RetryCounter);
  RetryCounter = raisedCounter(RetryCounter);
  return retryResult(log, "delete segment", err, std::make_shared<DeleteSegmentTask>(*this),
                     fmt::format("Deleting segment {}", SegmentID), delay);
}

// Copying *this takes Progress along: a multipart copy that fails with three parts acknowledged
// comes back with those three in UploadedParts and the same upload id.
task::RunResult CopySegmentInstanceTask::scheduleRetry(Logger& log, const Error& err) {
  const auto delay = linearRetryDelay(RetryCounter);
  RetryCounter = raisedCounter(RetryCounter);
  return retryResult(log, "copy segment instance", err, std::make_shared<CopySegmentInstanceTask>(*this),
                     fmt::format("Copy segment instance {}", SegmentInstanceID), delay);
}

// The delay is the same after each failure; the counter does not influence it and is only carried
// along in the record.
task::RunResult DeleteSegmentInstanceTask::scheduleRetry(Logger& log, const Error& err) {
  RetryCounter = raisedCounter(RetryCounter);
  return retryResult(log, "delete segment instance", err, std::make_shared<DeleteSegmentInstanceTask>(*this),
                     fmt::format("Delete segment instance {}", SegmentInstanceID), kFixedRetryDelay);
}

// Fixed delay here too. The description names the object, bucket and key, so a waiting retry can
// be matched to its upload.
task::RunResult ProcessWriteBackCacheObjectTask::scheduleRetry(Logger& log, const Error& err) {
  RetryCounter = raisedCounter(RetryCounter);
  return retryResult(log, "uploaded object processing", err, std::make_shared<ProcessWriteBackCacheObjectTask>(*this),
                     fmt::format("Uploaded object processing {} ({}/{})", ObjectID, BucketID.String(), Key),
                     kFixedRetryDelay);
}

task::RunResult DeleteRetiredVirtualBucketTask::scheduleRetry(Logger& log, const Error& err) {
  // The delay takes the raised count, unlike the linear delays above: the first failure passes 1,
  // and the follow-up also stores 1. This line must stay before the assignment below, or the count
  // would be raised twice and the first failure would pass 2.
  const auto delay = generateTaskRetryDelay(raisedCounter(RetryCounter), kRetiredRetryMaximum);
  RetryCounter = raisedCounter(RetryCounter);
  return retryResult(log, fmt::format("Deleting retired virtual bucket {}", BucketID), err,
                     std::make_shared<DeleteRetiredVirtualBucketTask>(*this),
                     fmt::format("Delete retired virtual bucket {}", BucketID), delay);
}

task::RunResult DeleteRetiredBackendTask::scheduleRetry(Logger& log, const Error& err) {
  // Same order as for the bucket: the delay reads the old counter and raises it for itself, then
  // the record is raised once and copied.
  const auto delay = generateTaskRetryDelay(raisedCounter(RetryCounter), kRetiredRetryMaximum);
  RetryCounter = raisedCounter(RetryCounter);
  return retryResult(log, fmt::format("Deleting retired backend {}", BackendID.String()), err,
                     std::make_shared<DeleteRetiredBackendTask>(*this),
                     fmt::format("Delete retired backend {}", BackendID.String()), delay);
}

}  // namespace vorerero::bridge::tasks
