// Where a segment instance lies, and the removal of its stored bytes.
#pragma once

#include "cmd/bridge/router/routing.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::bridge::tasks {

// The instance lies in the write-back cache region (restricted, "#WBC").
// REQUIRES: instance loaded with its region.
bool inWriteBackCache(const objectregistry::SegmentInstance& instance);

// Asks the router of the instance's region to delete the instance's shards
// where they lie. Data that is already gone (ObjectNotFound) counts as
// removed. REQUIRES: instance loaded with its shards.
Error removeInstanceData(const Context& ctx, router::Routing& routing, const objectregistry::SegmentInstance& instance);

}  // namespace vorerero::bridge::tasks
