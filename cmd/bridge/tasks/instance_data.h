// Removing a segment instance's stored bytes, shared by the deletion tasks.
#pragma once

#include "cmd/bridge/router/routing.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::bridge::tasks {

// Asks the router of the instance's region to delete the instance's shards
// where they lie. Data that is already gone (ObjectNotFound) counts as
// removed. REQUIRES: instance loaded with its shards.
Error removeInstanceData(const Context& ctx, router::Routing& routing, const objectregistry::SegmentInstance& instance);

}  // namespace vorerero::bridge::tasks
