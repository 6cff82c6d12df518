// How a copy reads its source and cuts it into parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cmd/get_object_reader.h"
#include "cmd/middleware_layer.h"
#include "cmd/put_obj_reader.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::bridge::tasks {

// "bucket target region changed"
extern const Error errTargetRegionChanged;

namespace detail {
// The smallest part of a multipart copy, 100 MiB. Tests lower it.
extern std::atomic<int64_t> copyPartSizeFloor;
}  // namespace detail

// Parts of a size-byte source cut into partSize-byte pieces (ceiling
// division); 0 when partSize is 0 or less.
int64_t partCount(int64_t size, int64_t partSize);

// Bytes [start, end) of source through the segment lookup, as the plain
// upload stream of a write. The source's reader is closed when the value
// goes.
struct sourceStream {
  std::shared_ptr<cmd::MiddlewareLayer> lookup;
  std::unique_ptr<cmd::GetObjectReader> object;
  std::shared_ptr<hash::Reader> verified;
  std::unique_ptr<cmd::PutObjReader> upload;
};
Result<sourceStream> openSource(const Context& ctx, const objectregistry::SegmentInstance& source, int64_t start,
                                int64_t end);

}  // namespace vorerero::bridge::tasks
