/*
 * Checks that an upstream bucket record has its regions attached and usable names.
 */
#include "pkg/conf/upstream_bucket.h"

#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/upstream_region.h"
#include "pkg/conf/virtual_region.h"

namespace vorerero::conf {

Error UpstreamBucket::Validate() const {
  if (!VirtualRegion) return ErrUpstreamBucketNoVirtualRegion;
  if (!UpstreamRegion) return ErrUpstreamBucketNoUpstreamRegion;
  // Reads through VirtualRegion, so the null checks above must stay first.
  if (detail::isBlank(VirtualRegion->Name)) return ErrVirtualRegionNameInvalid;
  if (detail::isBlank(Name)) return ErrUpstreamBucketNameInvalid;
  return {};
}

}  // namespace vorerero::conf
