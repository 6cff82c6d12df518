// Moving a virtual bucket into another region with a new sync job, as the
// admin API's POST /sync and the console's CreateSync do it.
#pragma once

#include "cmd/bridge/admin/sync_jobs.h"
#include "cmd/bridge/bridge.h"
#include "pkg/base/context.h"
#include "pkg/conf/records.h"

namespace vorerero::bridge::admin {

// The step that failed; callers answer each in their own words.
enum class moveStep { done, upstreamBuckets, region, removeJob, createJob };

struct moveOutcome {
  moveStep failed = moveStep::done;
  Error err;
};

// Gives bucket upstream buckets in target when it has none there, makes
// target its region, then replaces its sync job (if any) with a "ready" one
// from its current region. Both were looked up before: nothing changes
// before this call. A failure after the region change sets the region back
// and, when the old job was removed already, makes it again, so the bucket
// is never left moved without a job copying its objects (a job that is
// there at the creation keeps the new region only when it moves the bucket
// into target: an overlapping creation, whose sync needs it).
moveOutcome moveBucketWithSync(const Context& ctx, Bridge& b, syncJobs& jobs, const conf::VirtualBucket& bucket,
                               const conf::VirtualRegion& target);

}  // namespace vorerero::bridge::admin
