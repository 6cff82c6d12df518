/*
 * Finds the one simple virtual region of an upstream region, and uses that search as the last step
 * of full validation.
 */
#include "pkg/conf/upstream_region.h"

#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/virtual_region.h"

namespace vorerero::conf {

Result<std::shared_ptr<VirtualRegion>> UpstreamRegion::SimpleVirtualRegion() const {
  std::shared_ptr<VirtualRegion> simple;
  for (const auto& vr : VirtualRegions) {
    if (!vr->IsSimple()) continue;
    // The scan goes on after a match, so two simple regions give an error instead of the first one
    // found.
    if (simple) {
      return Unexpected(
          errors::Errorf("upstream region has multiple simple virtual regions: {}", ErrUpstreamRegionInvalid));
    }
    simple = vr;
  }
  if (!simple)
    return Unexpected(errors::Errorf("upstream region missing simple virtual region: {}", ErrUpstreamRegionInvalid));
  return simple;
}

Error UpstreamRegion::Validate(bool full) const {
  if (detail::isBlank(Name)) return ErrUpstreamRegionNameInvalid;
  // Short validation stops here and does not need VirtualRegions to be loaded.
  if (!full) return {};
  for (const auto& vr : VirtualRegions) {
    if (Error err = vr->Validate(false)) return errors::Errorf("one or more virtual regions is not valid: {}", err);
  }
  auto simple = SimpleVirtualRegion();
  return simple ? Error() : simple.error();
}

}  // namespace vorerero::conf
