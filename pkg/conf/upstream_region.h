// UpstreamRegion: one region of a backend, linked to virtual regions through
// RegionLink rows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::conf {

struct UpstreamRegion {
  UUID ID;
  std::string Name;
  UUID BackendID;
  std::shared_ptr<conf::Backend> Backend;  // when loaded
  std::vector<std::shared_ptr<VirtualRegion>> VirtualRegions;
  Time CreatedAt{};

  // The one simple virtual region among VirtualRegions.
  Result<std::shared_ptr<VirtualRegion>> SimpleVirtualRegion() const;
  // The name must not be blank; with full set each virtual region must pass
  // its own Validate(false) and exactly one must be simple.
  Error Validate(bool full) const;
};

struct RegionLink {
  UUID ID;
  UUID UpstreamRegionID;
  std::shared_ptr<conf::UpstreamRegion> UpstreamRegion;
  UUID VirtualRegionID;
  std::shared_ptr<conf::VirtualRegion> VirtualRegion;
  Time CreatedAt{};
};

}  // namespace vorerero::conf
