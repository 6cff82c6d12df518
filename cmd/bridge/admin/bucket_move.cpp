#include "cmd/bridge/admin/bucket_move.h"

#include <optional>

#include "cmd/logger/logger.h"
#include "pkg/conf/errors.h"

namespace vorerero::bridge::admin {

moveOutcome moveBucketWithSync(const Context& ctx, Bridge& b, syncJobs& jobs, const conf::VirtualBucket& bucket,
                               const conf::VirtualRegion& target) {
  if (!bucket.HasBucketLocation(target)) {
    if (Error err = b.AddUpstreamBuckets(ctx, bucket, target)) return {moveStep::upstreamBuckets, err};
  }
  if (Error err = b.SetVirtualRegion(ctx, bucket, target)) return {moveStep::region, err};
  const bool moved = bucket.VirtualRegionID != target.ID;
  auto moveBack = [&] {
    if (!moved) return;
    std::optional<conf::VirtualRegion> old;
    if (bucket.VirtualRegion) {
      old = *bucket.VirtualRegion;
    } else if (auto vr = b.GetVirtualRegionByID(ctx, bucket.VirtualRegionID.String())) {
      old = *vr;
    }
    Error err = old ? b.SetVirtualRegion(ctx, bucket, *old) : conf::ErrVirtualRegionMissing;
    if (err) logger::LogIf(ctx, errors::Errorf("could not set the region of {} back: {}", bucket.Name, err));
  };
  std::optional<syncJob> oldJob;
  if (auto job = jobs.Job(ctx, bucket.Name)) {
    if (Error err = jobs.RemoveJob(ctx, bucket.Name)) {
      moveBack();
      return {moveStep::removeJob, err};
    }
    oldJob = std::move(*job);
  }
  auto job = jobs.CreateJob(ctx, bucket.Name, bucket.VirtualRegionID.String(), target.ID.String(), "ready");
  if (!job) {
    // A job that is there now keeps the new region only when it moves the
    // bucket into target (an overlapping creation whose sync needs it); one
    // the look-up above failed to see, or one into another region, would
    // leave the bucket moved without a copy of its objects.
    bool keepMove = false;
    if (jobs.IsJobExists(job.error())) {
      auto now = jobs.Job(ctx, bucket.Name);
      keepMove = now && now->ToRegion == target.ID.String();
    }
    if (!keepMove) {
      moveBack();
      if (oldJob) {
        auto again = jobs.CreateJob(ctx, bucket.Name, oldJob->FromRegion, oldJob->ToRegion, oldJob->State);
        if (!again) {
          logger::LogIf(ctx, errors::Errorf("could not make the sync job of {} again: {}", bucket.Name, again.error()));
        }
      }
    }
    return {moveStep::createJob, job.error()};
  }
  return {};
}

}  // namespace vorerero::bridge::admin
