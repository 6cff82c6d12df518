// Where a segment instance lies, and the removal of its stored bytes.
#pragma once

#include <chrono>

#include "cmd/bridge/router/routing.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::bridge::tasks {

// The instance lies in the write-back cache region (restricted, "#WBC").
// REQUIRES: instance loaded with its region.
bool inWriteBackCache(const objectregistry::SegmentInstance& instance);

// The attempts at removing an instance from the write-back cache before the
// shards that nodes did not confirm removed are left to the cache sweep.
inline constexpr int64_t kCacheRemovalAttempts = 5;
// Within one attempt, a removal some node did not confirm is tried this
// many times in all, kCacheRemovalPause apart, before the attempt fails.
inline constexpr int kCacheRemovalTriesPerRun = 3;
inline constexpr std::chrono::seconds kCacheRemovalPause{1};

// Asks the router of the instance's region to delete the instance's shards
// where they lie. Data that is already gone (ObjectNotFound) counts as
// removed. From the kCacheRemovalAttempts-th attempt (earlier: the ones
// before) a write-back cache removal that some node did not confirm counts
// as done too, logged: the node may be away for good, and once the rows
// that name the key are gone the sweep removes what a node lists when it is
// back. REQUIRES: instance loaded with its shards.
Error removeInstanceData(const Context& ctx, router::Routing& routing, const objectregistry::SegmentInstance& instance,
                         int64_t earlier, Logger& log);

}  // namespace vorerero::bridge::tasks
