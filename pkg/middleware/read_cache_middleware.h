// readCacheMiddleware: fills the read cache. On the read path directly
// above the segment lookup, it counts a hit when the instance read already
// lies in a cache region; a whole object read from anywhere else is a
// miss, and while the client reads, the same stored bytes are written into
// the read-cache region and registered there as a new instance of the
// same segment, which later reads prefer. It only adds copies; eviction
// removes them.
#pragma once

#include <memory>
#include <string>

#include "cmd/get_object_reader.h"
#include "cmd/middleware_layer.h"
#include "cmd/put_obj_reader.h"
#include "pkg/conf/records.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::middleware {

// Where new cache instances are saved.
class segmentRegistry {
 public:
  virtual ~segmentRegistry() = default;
  virtual Error SaveSegmentInstance(const Context& ctx, const objectregistry::SegmentInstance& instance) = 0;
};

// The registry's own.
std::shared_ptr<segmentRegistry> registrySegments(objectregistry::PgRegistry reg);

class readCacheMiddleware final : public cmd::MiddlewareLayerBase {
 public:
  // cache: the layer that writes into the read-cache region (its router);
  // cacheRegion: that region, whose id new cache instances get.
  readCacheMiddleware(std::shared_ptr<cmd::MiddlewareLayer> next, std::shared_ptr<cmd::MiddlewareLayer> cache,
                      conf::VirtualRegion cacheRegion, std::shared_ptr<segmentRegistry> registry)
      : cmd::MiddlewareLayerBase(std::move(next)),
        cache_(std::move(cache)),
        cacheRegion_(std::move(cacheRegion)),
        registry_(std::move(registry)) {}

  // REQUIRES: opts.ActiveSegment with its VirtualRegion and Segment loaded
  // (without them nothing is counted or filled). A fill runs on a worker
  // of its own under a background context; the client reads at the pace
  // the cache takes the bytes. A fill that fails leaves the client's read
  // to finish from the stream below, and nothing registered.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;

 private:
  std::shared_ptr<cmd::MiddlewareLayer> cache_;
  conf::VirtualRegion cacheRegion_;
  std::shared_ptr<segmentRegistry> registry_;
};

}  // namespace vorerero::middleware
