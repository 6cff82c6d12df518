// VirtualBucket: a bucket as clients see it. It lives in one virtual region
// and owns upstream buckets: one per upstream region of its region and of
// the two system cache regions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::conf {

struct VirtualBucket {
  UUID ID;
  std::string Name;
  std::string State;
  bool EncryptionEnabled = false;
  std::string Versioning;  // "Disabled", "Enabled" or "Suspended"
  bool Caching = false;
  Time CreatedAt{};
  std::vector<std::shared_ptr<UpstreamBucket>> UpstreamBuckets;
  std::vector<std::shared_ptr<EncryptionKey>> UsedEncryptionKeys;
  UUID VirtualRegionID;
  std::shared_ptr<conf::VirtualRegion> VirtualRegion;

  Error Validate() const;
  // The upstream buckets in region (by id), in order; none is an error.
  Result<std::vector<std::shared_ptr<UpstreamBucket>>> UpstreamBucketsByRegion(const conf::VirtualRegion& region) const;
  // The name of the upstream bucket on upstream in region (by ids).
  Result<std::string> UpstreamName(const conf::VirtualRegion& region, const conf::UpstreamRegion& upstream) const;
  bool HasBucketLocation(const conf::VirtualRegion& region) const;
  // A copy of the only upstream region of the bucket's simple region.
  // REQUIRES: VirtualRegion loaded.
  Result<conf::UpstreamRegion> UpstreamRegion() const;
  // Backend() of the bucket's region. REQUIRES: VirtualRegion loaded.
  Result<conf::Backend> Backend() const;
  void SetCaching(bool caching) { Caching = caching; }
};

// One period during which a virtual bucket encrypted new data with one key.
struct VirtualBucketUsedKey {
  Time ActivatedAt{};
  std::optional<Time> DeactivatedAt;  // none while the period is open
  UUID EncryptionKeyID;
  UUID VirtualBucketID;
  std::shared_ptr<conf::EncryptionKey> EncryptionKey;
  std::shared_ptr<conf::VirtualBucket> VirtualBucket;
};

namespace detail {

// A new upstream bucket name: the first 32 bytes of name, a hyphen and 16
// lower-case hex digits of 8 random bytes. A "." that ends the cut is
// dropped, since bucket names may not have one before the hyphen.
std::string generateBucketName(std::string_view name);

}  // namespace detail

}  // namespace vorerero::conf
