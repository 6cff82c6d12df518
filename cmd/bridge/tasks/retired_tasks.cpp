// The removals that the configuration starts: a retired virtual bucket once
// it holds no data, a retired backend, and the upstream buckets of regions
// a bucket's data has left.
#include <map>
#include <memory>

#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/bridge/tasks/services.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/records.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/task/runner.h"

namespace vorerero::bridge::tasks {

namespace {

// Ends the task without a retry, whereas errCleanupPending below is the reason given for one.
const Error errBucketNotRetired = errors::New("bucket for deletion is not in the retired state");
const Error errCleanupPending = errors::New("cleanup tasks still pending for bucket");

constexpr int kUploadsPerListing = 1000;

// Aborts every open upload of the bucket through the registry layer, which
// drops the upload's record and then aborts it in the write-back cache.
// The aborted uploads leave the listing, so each listing starts over.
Error abortOpenUploads(const Context& ctx, const objectregistry::PgRegistry& reg, const Services& s,
                       const conf::VirtualBucket& bucket) {
  // The router and layer are built once and serve all the listings.
  VORERERO_TRY(auto cache, s.routing->NewWriteBackCacheBackendRouter(ctx));
  middleware::registryMiddleware layer(middleware::NewRouterLayer(cache), reg, s.bridge);
  while (true) {
    // The empty markers ask for the first page each time. With 2300 open uploads the loop sees
    // 1000, 1000 and then 300.
    VORERERO_TRY(auto listing, reg.ListMultipartUploads(ctx, bucket, "", "", "", "", kUploadsPerListing));
    for (const auto& upload : listing.Uploads) {
      // The first failure ends the loop, so a truncated listing cannot offer the same failing
      // upload for ever; the caller then retries the whole task.
      VORERERO_RETURN_IF_ERROR(layer.AbortMultipartUpload(ctx, bucket, upload.Key, upload.UploadID, {}));
    }
    if (!listing.IsTruncated) return {};
  }
}

// The order matters: state, then remaining data, then open uploads, and the bucket record last,
// since the earlier steps need it. A retry starts again from the top, and uploads already aborted
// are no longer listed.
task::RunResult deleteRetiredVirtualBucket(DeleteRetiredVirtualBucketTask& t, const Context& ctx, Logger& log) {
  auto reg = requireRegistry();
  if (!reg) return t.scheduleRetry(log, reg.error());
  const auto s = services();
  auto facade = requireBridge(*s);
  if (!facade) return t.scheduleRetry(log, facade.error());
  auto bucket = (*facade)->GetBucketByIDInAnyState(ctx, t.BucketID);
  // A bucket that is already gone ends the task; any other lookup failure may pass and is retried.
  if (!bucket) {
    if (errors::Is(bucket.error(), conf::ErrVirtualBucketNotFound)) return {.Err = bucket.error()};
    return t.scheduleRetry(log, bucket.error());
  }
  // Guards against deleting a bucket that is in use. Waiting would not help, so there is no
  // follow-up.
  if (bucket->State != "retired") return {.Err = errBucketNotRetired};
  // The segment deletions remove the bucket's data; wait for them.
  auto inUse = (*reg)->SegmentInstancesUsingBucket(ctx, *bucket);
  if (!inUse) return t.scheduleRetry(log, inUse.error());
  if (*inUse) return t.scheduleRetry(log, errCleanupPending);
  if (Error err = abortOpenUploads(ctx, **reg, *s, *bucket)) return t.scheduleRetry(log, err);
  if (Error err = (*facade)->DeleteBucket(ctx, bucket->ID.String())) return t.scheduleRetry(log, err);
  return {};
}

}  // namespace

// Returns no follow-up on any path: an error met before or during the checks ends the run with the
// remaining regions unvisited.
task::RunResult DeleteUnusedUpstreamBucketsTask::Run(const Context& ctx, task::Runner& runner) {
  auto reg = requireRegistry();
  if (!reg) return {.Err = reg.error()};
  auto facade = requireBridge(*services());
  if (!facade) return {.Err = facade.error()};
  auto bucket = (*facade)->GetBucket(ctx, Bucket);
  if (!bucket) return {.Err = bucket.error()};
  // Keyed by region ID, so a region with several upstream buckets is checked and cleaned once.
  std::map<UUID, std::shared_ptr<conf::VirtualRegion>> regions;
  for (const auto& ub : bucket->UpstreamBuckets) {
    if (ub && ub->VirtualRegion) regions.emplace(ub->VirtualRegionID, ub->VirtualRegion);
  }
  for (const auto& [id, region] : regions) {
    // The bucket's current region still receives its data, and restricted regions, such as the
    // write-back cache, are left alone.
    if (id == bucket->VirtualRegionID || region->Restricted) continue;
    auto inUse = (*reg)->SegmentInstancesUsingBucketAndRegion(ctx, *bucket, id.String());
    if (!inUse) return {.Err = inUse.error()};
    // Instances still lie in this region, so its upstream buckets must stay.
    if (*inUse) continue;
    // A failed deletion is only logged, so the other regions still get their turn and the run
    // counts as successful.
    if (Error err = (*facade)->DeleteUpstreamBuckets(ctx, *bucket, *region))
      taskLogger(runner)->Error(err.Message(), {});
  }
  return {};
}

// The temporary logger lives until the call returns, so passing it by reference is sound.
task::RunResult DeleteRetiredVirtualBucketTask::Run(const Context& ctx, task::Runner& runner) {
  return deleteRetiredVirtualBucket(*this, ctx, *taskLogger(runner));
}

task::RunResult DeleteRetiredBackendTask::Run(const Context& ctx, task::Runner& runner) {
  auto facade = requireBridge(*services());
  if (!facade) return scheduleRetry(*taskLogger(runner), facade.error());
  Error err = (*facade)->DeleteBackend(ctx, BackendID);
  if (!err) return {};
  // Nothing is left to delete, so a retry could not succeed; other errors get one.
  if (errors::Is(err, conf::ErrBackendNotFound)) return {.Err = err};
  return scheduleRetry(*taskLogger(runner), err);
}

}  // namespace vorerero::bridge::tasks
