/*
 * Validates a virtual bucket with its upstream buckets, looks these up by region and makes names
 * for new ones. The lookups scan the loaded UpstreamBuckets and compare ids, so they see only what
 * was loaded, and a separate copy of a region record works as well. The store generates a name for
 * each upstream bucket it adds, then validates the virtual bucket as a whole.
 */
#include "pkg/conf/virtual_bucket.h"

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/conf/backend.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/internal.h"
#include "pkg/conf/upstream_bucket.h"
#include "pkg/conf/upstream_region.h"
#include "pkg/conf/virtual_region.h"

namespace vorerero::conf {

namespace {

bool isVersioning(std::string_view v) {
  return v == kVersioningEnabled || v == kVersioningDisabled || v == kVersioningSuspended;
}

}  // namespace

Error VirtualBucket::Validate() const {
  if (detail::isBlank(Name)) return ErrVirtualBucketNameInvalid;
  if (!VirtualRegion || VirtualRegion->Name.empty()) {
    return errors::Errorf("virtual bucket invalid: {}", ErrVirtualRegionMissing);
  }
  if (UpstreamBuckets.empty()) return errors::Errorf("virtual bucket invalid: {}", ErrUpstreamBucketMissing);
  for (const auto& ub : UpstreamBuckets) {
    // This check follows region pointers, so each upstream bucket must have been loaded with both
    // of its regions.
    if (Error err = ub->Validate()) return errors::Errorf("one or more upstream buckets is invalid: {}", err);
  }
  if (!isVersioning(Versioning)) return ErrVirtualBucketVersioningInvalid;
  if (!detail::isRecordState(State)) return ErrVirtualBucketStateInvalid;
  for (size_t i = 0; i < UpstreamBuckets.size(); ++i) {
    for (size_t j = 0; j < UpstreamBuckets.size(); ++j) {
      const UpstreamBucket& a = *UpstreamBuckets[i];
      const UpstreamBucket& b = *UpstreamBuckets[j];
      // Names have to differ only within one upstream region; the same name on two regions passes.
      // For duplicates at positions 0 and 2 the error carries the ID of the one at 0.
      if (i != j && a.UpstreamRegionID == b.UpstreamRegionID && a.Name == b.Name) {
        return errors::Errorf("upstream bucket {} invalid: {}", a.ID.String(),
                              ErrVirtualBucketDuplicateVirtualRegionName);
      }
    }
  }
  return {};
}

Result<std::vector<std::shared_ptr<UpstreamBucket>>> VirtualBucket::UpstreamBucketsByRegion(
    const conf::VirtualRegion& region) const {
  std::vector<std::shared_ptr<UpstreamBucket>> out;
  for (const auto& ub : UpstreamBuckets) {
    if (ub->VirtualRegionID == region.ID) out.push_back(ub);
  }
  // An empty match becomes an error, so a successful result holds at least one bucket.
  // HasBucketLocation answers the same question without an error.
  if (out.empty()) return Unexpected(ErrUpstreamBucketMissing);
  return out;
}

Result<std::string> VirtualBucket::UpstreamName(const conf::VirtualRegion& region,
                                                const conf::UpstreamRegion& upstream) const {
  for (const auto& ub : UpstreamBuckets) {
    // Both ids must match, since one virtual region can have a bucket on each of several upstream
    // regions.
    if (ub->VirtualRegionID == region.ID && ub->UpstreamRegionID == upstream.ID) return ub->Name;
  }
  return Unexpected(errors::Errorf("upstream bucket not available for virtual region {}: {}", region.Name,
                                   ErrUpstreamBucketNameMissing));
}

bool VirtualBucket::HasBucketLocation(const conf::VirtualRegion& region) const {
  for (const auto& ub : UpstreamBuckets) {
    if (ub->VirtualRegionID == region.ID) return true;
  }
  return false;
}

Result<conf::UpstreamRegion> VirtualBucket::UpstreamRegion() const {
  if (!VirtualRegion) return Unexpected(ErrVirtualRegionMissing);
  return VirtualRegion->Upstream();
}

Result<conf::Backend> VirtualBucket::Backend() const {
  if (!VirtualRegion) return Unexpected(ErrVirtualRegionMissing);
  return VirtualRegion->Backend();
}

namespace detail {

std::string generateBucketName(std::string_view name) {
  // A shorter name is kept whole. The longest result is 32 + 1 + 16 = 49 bytes, within the 63 that
  // S3 allows for a bucket name.
  std::string_view cut = name.substr(0, 32);
  while (cut.ends_with('.')) cut.remove_suffix(1);
  // The random part keeps names apart when one virtual bucket gets several upstream buckets.
  return std::string(cut) + "-" + encoding::HexEncode(random::Bytes(8));
}

}  // namespace detail

}  // namespace vorerero::conf
