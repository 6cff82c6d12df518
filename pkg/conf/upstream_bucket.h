// UpstreamBucket: the bucket on one upstream region that holds one virtual
// bucket's data for one virtual region.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::conf {

struct UpstreamBucket {
  UUID ID;
  std::string Name;  // the bucket's name on the backend
  std::string State;
  UUID VirtualRegionID;
  std::shared_ptr<conf::VirtualRegion> VirtualRegion;
  UUID UpstreamRegionID;
  std::shared_ptr<conf::UpstreamRegion> UpstreamRegion;
  UUID VirtualBucketID;
  std::shared_ptr<conf::VirtualBucket> VirtualBucket;
  Time CreatedAt{};

  // Both regions attached, a virtual region name and a name of its own.
  Error Validate() const;
};

}  // namespace vorerero::conf
