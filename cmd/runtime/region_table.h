// The regions of each storage provider with their locations, as the Swift
// gateway consults them (by provider key, then region name).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorerero::cmd {

// Degrees, north and east positive.
struct LatLon {
  double Lat = 0;
  double Lon = 0;
  bool operator==(const LatLon&) const = default;
};

using RegionPoints = std::map<std::string, std::vector<LatLon>>;

// Provider key -> region name -> points (most regions have one; a
// multi-region location lists those of its member regions).
const std::map<std::string, RegionPoints>& providerRegionTable();

}  // namespace vorerero::cmd
