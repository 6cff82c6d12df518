// The settings the configuration file gives and the settings records the
// facade hands out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/properties/properties.h"
#include "pkg/wbc/cache_config.h"

namespace vorerero::bridge {

using wbc::BrxCacheConfig;

struct PostgresSecretsConfig {
  std::string MasterPassphrase;
};

struct VaultSecretsConfig {
  std::string Endpoint;
  std::string ApproleID;
  std::string ApproleSecret;
  std::string RetryDelay;  // a duration text
};

struct SecretsConfig {
  PostgresSecretsConfig Postgres;
  VaultSecretsConfig Vault;
};

struct CertKeyPairConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string KeyPasswordFile;
};

// What the configuration file holds.
struct FileConfig {
  std::string DataSourceName;
  BrxCacheConfig Cache;
  SecretsConfig Secrets;
  CertKeyPairConfig HTTPS;
};

// Decodes the dotted keys of the file; a key without a default is
// required ("missing required key <key>").
Result<FileConfig> decodeFileConfig(const properties::Properties& p);

// Stored settings.
struct ReadCacheConfig {
  int64_t Expiry = 0;
  int64_t MaxUse = 0;
  std::vector<std::string> Regions;  // virtual region ids
  friend bool operator==(const ReadCacheConfig&, const ReadCacheConfig&) = default;
};

struct ConsoleLogging {
  bool Enabled = false;
  friend bool operator==(const ConsoleLogging&, const ConsoleLogging&) = default;
};
struct FileLogging {
  bool Enabled = false;
  std::string Path;
  friend bool operator==(const FileLogging&, const FileLogging&) = default;
};
struct Logging {
  ConsoleLogging Console;
  FileLogging File;
  friend bool operator==(const Logging&, const Logging&) = default;
};

}  // namespace vorerero::bridge
