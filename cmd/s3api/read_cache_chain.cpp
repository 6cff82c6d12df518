// Stand-in until the read path's cache layer is wired: reads go straight
// to the segment lookup.
#include "cmd/s3api/conventions.h"

namespace vorerero::cmd {

std::shared_ptr<MiddlewareLayer> withReadCacheMiddleware(const Context&, const s3Services&, const conf::VirtualBucket&,
                                                         std::shared_ptr<MiddlewareLayer> next) {
  return next;
}

}  // namespace vorerero::cmd
