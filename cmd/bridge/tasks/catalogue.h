// The bridge's persistent task types, which move and delete stored data:
// each record's fields are its whole state, stored as JSON (members in field
// order; a missing or null member reads as its zero value) under the fixed
// type id of its registration.
//
//   RegisterTaskTypes(*types);  // process initialisation, before the runner starts
//
// Thread safety: a task's Run owns its record; RegisterTaskTypes and the
// factories it hands over belong to process initialisation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"
#include "pkg/objectregistry/records.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/task/task.h"
#include "pkg/task/type_registry.h"

namespace vorerero::cmd {
class MiddlewareLayer;
}
namespace vorerero::objectregistry {
class PgRegistry;
}
namespace vorerero::bridge::router {
class BackendRouter;
}

namespace vorerero::bridge::tasks {

// The catalogue, in registration order.
inline constexpr std::string_view kDeleteSegmentTaskName = "Delete Segment";
inline constexpr std::string_view kDeleteSegmentTaskType = "9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aad";
inline constexpr std::string_view kCopySegmentInstanceTaskName = "Copy Segment Instance";
inline constexpr std::string_view kCopySegmentInstanceTaskType = "04bdfdbc-70a5-463e-b49d-3d5461bbf56b";
inline constexpr std::string_view kDeleteSegmentInstanceTaskName = "Delete Segment Instance";
inline constexpr std::string_view kDeleteSegmentInstanceTaskType = "bade8cac-1993-4ad2-b370-52eb3c43d201";
inline constexpr std::string_view kProcessWBCTaskName = "Process WBC Segment Instance";
inline constexpr std::string_view kProcessWBCTaskType = "8d8465a8-7342-4a38-8c74-ec57d8c8d9cd";
inline constexpr std::string_view kDeleteUnusedUpstreamBucketsTaskName = "Delete Unused Upstream Buckets";
inline constexpr std::string_view kDeleteUnusedUpstreamBucketsTaskType = "ada45c85-bac8-4b2f-a8ff-4de7a6a44d1d";
inline constexpr std::string_view kDeleteRetiredVirtualBucketTaskName = "Delete Retired Virtual Bucket";
inline constexpr std::string_view kDeleteRetiredVirtualBucketTaskType = "74083e3b-3cf6-4164-a36b-f18750625e7b";
inline constexpr std::string_view kDeleteRetiredBackendTaskName = "Delete Retired Backend";
inline constexpr std::string_view kDeleteRetiredBackendTaskType = "d5d1ec06-7976-47dd-b5d0-2546fc823018";

// Deletes a condemned segment: its instances, then its row.
struct DeleteSegmentTask : task::Task {
  std::string SegmentID;
  int64_t RetryCounter = 0;

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
  // "delete segment"; "Deleting segment %s"; 60 s × (n+1), at most 30 min.
  task::RunResult scheduleRetry(Logger& log, const Error& err);
};

// One part of a multipart copy that the target has acknowledged.
struct uploadedPartInfo {
  int PartNumber = 0;
  std::string UpstreamETag;
  int64_t Size = 0;  // bytes of source data
  friend bool operator==(const uploadedPartInfo&, const uploadedPartInfo&) = default;
};

// Where a copy stands; carried in every follow-up so that a copy resumes
// after a restart.
struct copySegmentInstanceProgress {
  int64_t PartSize = 0;  // 0: one upload
  int64_t CoderDataSize = 0;
  UUID TargetRegion;
  UUID TargetBucket;
  std::string UpstreamUploadID;  // empty until the multipart upload has started
  std::string UpstreamKey;       // the copy's object name and the new instance's id
  std::vector<uploadedPartInfo> UploadedParts;
  bool PerformEncryption = false;
  objectregistry::SegmentConfig SegmentConfig;  // recorded when the multipart upload started
  friend bool operator==(const copySegmentInstanceProgress&, const copySegmentInstanceProgress&) = default;
};

// Copies a segment instance into its bucket's current region, records the
// copy, then has the source deleted or moved to the read cache.
struct CopySegmentInstanceTask : task::Task {
  std::string SegmentInstanceID;
  bool DeleteSourceOnSuccess = false;
  bool AbortUploadOnContextCancel = false;
  bool EnsureEncrypted = false;
  int64_t RetryCounter = 0;
  std::optional<copySegmentInstanceProgress> Progress;

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
  // "copy segment instance"; "Copy segment instance %s"; 60 s × (n+1), at
  // most 30 min. Keeps Progress as it stands.
  task::RunResult scheduleRetry(Logger& log, const Error& err);

  // The steps of a copy (copy_segment_instance.cpp, copy_multipart.cpp).
  // runCtx is the runner's context, looked at only between two parts; ctx
  // is the run's own (transferContext).
  task::RunResult run(const Context& runCtx, task::Runner& runner);
  Error initProgress(const objectregistry::SegmentInstance& source, const conf::VirtualRegion& region,
                     const conf::VirtualBucket& bucket);
  Result<bool> targetRegionStillValid(const Context& ctx, const conf::VirtualBucket& bucket) const;
  struct targetLookup {
    std::shared_ptr<router::BackendRouter> router;
    std::shared_ptr<conf::VirtualBucket> bucket;
  };
  Result<targetLookup> lookupTargetBackendAndBucketFromTaskProgress(const Context& ctx) const;
  task::RunResult performSimpleUpload(const Context& ctx, const Context& runCtx, task::Runner& runner,
                                      const objectregistry::PgRegistry& reg,
                                      const objectregistry::SegmentInstance& source, cmd::MiddlewareLayer& writeLayer,
                                      const conf::VirtualBucket& bucket);
  task::RunResult performMultipartUpload(const Context& ctx, const Context& runCtx, task::Runner& runner,
                                         const objectregistry::PgRegistry& reg,
                                         const objectregistry::SegmentInstance& source,
                                         cmd::MiddlewareLayer& writeLayer, const conf::VirtualBucket& bucket);
  Result<bool> uploadNextPart(const Context& ctx, const objectregistry::SegmentInstance& source,
                              cmd::MiddlewareLayer& writeLayer, const conf::VirtualBucket& bucket);
  Result<objectregistry::SegmentInstance> completeUpload(const Context& ctx,
                                                         const objectregistry::SegmentInstance& source,
                                                         cmd::MiddlewareLayer& writeLayer,
                                                         const conf::VirtualBucket& bucket);
  Error abortUpload(const Context& ctx, cmd::MiddlewareLayer& writeLayer, const conf::VirtualBucket& bucket);
  // The id of the segment's instance in the progress record's region, if any.
  Result<std::optional<std::string>> copyInRegion(const Context& ctx, const objectregistry::PgRegistry& reg,
                                                  const objectregistry::SegmentInstance& source) const;
  void dropSecondCopy(const Context& ctx, const objectregistry::PgRegistry& reg, cmd::MiddlewareLayer& writeLayer,
                      const objectregistry::SegmentInstance& instance);
  Error deletedUploadedObject(const Context& ctx, cmd::MiddlewareLayer& writeLayer,
                              const objectregistry::SegmentInstance& instance);
  Error scheduleSourceSegmentInstanceDeletion(const Context& ctx, task::Runner& runner,
                                              const objectregistry::PgRegistry& reg,
                                              const objectregistry::SegmentInstance& source) const;
  // The continuation: this task, "Upload segment instance %s", due now.
  task::RunResult continuation() const;
};

// Deletes one segment instance from where its shards lie, then its row.
struct DeleteSegmentInstanceTask : task::Task {
  std::string SegmentInstanceID;
  int64_t RetryCounter = 0;

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
  // "delete segment instance"; "Delete segment instance %s"; 60 s.
  task::RunResult scheduleRetry(Logger& log, const Error& err);
};

// Applies the event-driven policies and the expiry to a new object in the
// write-back cache and schedules its copy to the bucket's region.
struct ProcessWriteBackCacheObjectTask : task::Task {
  std::string ObjectID;
  UUID BucketID;
  std::string Key;
  std::string SegmentInstanceID;
  bool SkipEDP = false;
  int64_t RetryCounter = 0;

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
  // "uploaded object processing"; "Uploaded object processing %s (%s/%s)"; 60 s.
  task::RunResult scheduleRetry(Logger& log, const Error& err);
};

// Removes the upstream buckets of a bucket that hold no instance any more.
// Never retried.
struct DeleteUnusedUpstreamBucketsTask : task::Task {
  std::string Bucket;  // the virtual bucket's name

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
};

struct DeleteRetiredVirtualBucketTask : task::Task {
  std::string BucketID;  // UUID text
  int64_t RetryCounter = 0;

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
  // "Deleting retired virtual bucket %s"; "Delete retired virtual bucket %s";
  // generateTaskRetryDelay(n+1, 24 h).
  task::RunResult scheduleRetry(Logger& log, const Error& err);
};

struct DeleteRetiredBackendTask : task::Task {
  UUID BackendID;
  int64_t RetryCounter = 0;

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
  // "Deleting retired backend %s"; "Delete retired backend %s";
  // generateTaskRetryDelay(n+1, 24 h).
  task::RunResult scheduleRetry(Logger& log, const Error& err);
};

// JSON forms. Encoding keeps the field order; decoding accepts any member
// order and whitespace, and reads a missing or null member as zero.
void to_json(nlohmann::ordered_json& j, const DeleteSegmentTask& t);
void from_json(const nlohmann::json& j, DeleteSegmentTask& t);
void to_json(nlohmann::ordered_json& j, const uploadedPartInfo& p);
void from_json(const nlohmann::json& j, uploadedPartInfo& p);
void to_json(nlohmann::ordered_json& j, const copySegmentInstanceProgress& p);
void from_json(const nlohmann::json& j, copySegmentInstanceProgress& p);
void to_json(nlohmann::ordered_json& j, const CopySegmentInstanceTask& t);
void from_json(const nlohmann::json& j, CopySegmentInstanceTask& t);
void to_json(nlohmann::ordered_json& j, const DeleteSegmentInstanceTask& t);
void from_json(const nlohmann::json& j, DeleteSegmentInstanceTask& t);
void to_json(nlohmann::ordered_json& j, const ProcessWriteBackCacheObjectTask& t);
void from_json(const nlohmann::json& j, ProcessWriteBackCacheObjectTask& t);
void to_json(nlohmann::ordered_json& j, const DeleteUnusedUpstreamBucketsTask& t);
void from_json(const nlohmann::json& j, DeleteUnusedUpstreamBucketsTask& t);
void to_json(nlohmann::ordered_json& j, const DeleteRetiredVirtualBucketTask& t);
void from_json(const nlohmann::json& j, DeleteRetiredVirtualBucketTask& t);
void to_json(nlohmann::ordered_json& j, const DeleteRetiredBackendTask& t);
void from_json(const nlohmann::json& j, DeleteRetiredBackendTask& t);

// The copy that processing schedules for a new instance in the write-back
// cache: due now, described "Copy segment instance %s"; keepCached keeps
// the source as a read-cache entry after the copy.
objectregistry::ScheduledTask processedCopyTask(const std::string& instanceID, bool keepCached, bool encrypt);
// The registry's hook: the same copy, scheduled with the registration
// instead of by a processing task, when that task could only schedule it:
// no policy can apply (skipEDP, or no active policy system) and the new
// instance lies in the write-back cache. Otherwise none.
objectregistry::ScheduledTask uploadCopyTask(const objectregistry::SegmentInstance& instance, bool bucketCaching,
                                             bool skipEDP, bool edpActive, bool readCacheEnabled);

// Registers the seven types, in catalogue order, as non-unique types, and
// the unique cache sweep (cache_sweep.h), then hands the five factories to
// the object registry and the sync engine.
// A failure stops the process start.
Error RegisterTaskTypes(task::TypeRegistry& registry);

}  // namespace vorerero::bridge::tasks
