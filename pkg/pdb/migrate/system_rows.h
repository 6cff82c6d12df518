// Fixed ids of the system cache rows, shared by migrations 8, 11 and 12.
#pragma once

#include <string_view>

namespace vorerero::pdb::migrate {

inline constexpr std::string_view kCacheBackendID = "00040c29-0b59-4b9c-a484-bea200ffa50c";
inline constexpr std::string_view kWBCUpstreamRegionID = "000dedfc-15fe-4d43-a799-5fd45ab08bb8";
inline constexpr std::string_view kWBCVirtualRegionID = "000e8450-3b81-4541-86f0-b1c5a5923912";
inline constexpr std::string_view kWBCRegionLinkID = "0002e361-02e1-40b8-a5da-bab12b9eb559";
inline constexpr std::string_view kRCUpstreamRegionID = "01334995-83e9-45a0-bdff-79817c8e57e5";
inline constexpr std::string_view kRCVirtualRegionID = "86b72aeb-1c78-4b62-8b13-262f56752ba5";
inline constexpr std::string_view kRCRegionLinkID = "11adbd82-49dc-4c34-9207-bb72a9fb46dd";

// The first 32 bytes of a virtual bucket's name (all of it when shorter),
// without trailing dots: "x.-" before the suffix breaks the bucket name
// rules, so the upstream bucket could not be created.
inline std::string_view BucketNamePrefix(std::string_view name) {
  std::string_view cut = name.substr(0, 32);
  while (cut.ends_with('.')) cut.remove_suffix(1);
  return cut;
}

}  // namespace vorerero::pdb::migrate
