// Gateway: the single row of run-time settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::conf {

struct Gateway {
  UUID ID;
  std::string Version;
  int64_t CacheExpiry = 0;                  // days; 0 or less: no purge by age
  int64_t CacheMaxUse = 0;                  // percent of a cache node; 0 or less: no purge for space
  std::vector<std::string> CachedVRegions;  // virtual region ids
  bool LogConsoleEnabled = false;
  bool LogFileEnabled = false;
  std::string LogFilePath;
  std::string TikaURL;
  bool EDPEnabled = false;
  std::string UITimezone;
  bool S3ApiEnabled = false;
  conf::SecretsStorageType SecretsStorageType;
  std::string SecretsStorageHash;
};

}  // namespace vorerero::conf
