// The cache cluster settings of the configuration file's "cache" group. A
// header of its own so the facade's file settings hold them without the
// cluster client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorerero::wbc {

struct BrxCacheConfig {
  std::vector<std::string> Remotes;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  int64_t DataShards = 0;
  int64_t ParityShards = 0;
  std::string PerformanceProfile;
  bool ObfuscateShards = false;
  // How long a node may make no progress in a write or removal before the
  // call goes on without it, as a duration text ("5s"); empty: 5 s.
  std::string NodeIdleTimeout;
};

}  // namespace vorerero::wbc
