/*
 * Finds the upstream bucket name in two steps that can each fail: the region's single upstream,
 * then the bucket's name on it.
 */
#include "cmd/bridge/router/backend_base.h"

#include "pkg/conf/errors.h"

namespace vorerero::bridge::router {

Result<std::string> upstreamBucketName(const conf::VirtualBucket& vb, const conf::VirtualRegion& region,
                                       const upstreamInfo& upstream) {
  // The next line dereferences this pointer, so a null region must become an error here.
  if (!upstream.simpleRegion) return Unexpected(conf::ErrVirtualRegionMissing);
  VORERERO_TRY(conf::UpstreamRegion ur, upstream.simpleRegion->Upstream());
  return vb.UpstreamName(region, ur);
}

}  // namespace vorerero::bridge::router
