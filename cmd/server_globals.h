// Process-wide values the S3 layer reads; fixed before the server accepts
// requests and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorerero::cmd {

// The release the "Server" header names behind "Vorerero/".
inline constexpr std::string_view dezodReleaseVersion = "3.2.6";

// The web console is served (and denied browsers are redirected into it).
inline constexpr bool globalBrowserEnabled = true;

// The server region; empty in this system, so no "X-Amz-Bucket-Region".
inline const std::string& globalServerRegion() {
  static const std::string region;
  return region;
}

// Domain names of virtual-host style requests; none are configured.
inline const std::vector<std::string>& globalDomainNames() {
  static const std::vector<std::string> names;
  return names;
}

}  // namespace vorerero::cmd
