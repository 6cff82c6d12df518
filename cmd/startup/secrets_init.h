// The default secrets storage: its kind ("vault" or "postgres") is chosen
// on the first start of a database and recorded with a digest of the
// master passphrase; later starts open the recorded kind and refuse
// another passphrase.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "cmd/bridge/bridge_config.h"
#include "cmd/bridge/config.h"
#include "pkg/base/context.h"
#include "pkg/pdb/db.h"
#include "pkg/secrets/storage/secrets.h"

namespace vorerero::startup {

// What the initialisation needs of the configuration facade.
struct SecretsSettings {
  std::function<Result<std::tuple<std::string, std::string>>(const Context&)> SecretStorageInfo;
  std::function<Error(const Context&, const std::string& type, const std::string& hash)> SetSecretStorageInfo;
  bridge::SecretsConfig Config;
  // The database of the "postgres" kind.
  pdb::DB DB;
  // Builds the "vault" kind from Config.Vault and logs in.
  std::function<Result<std::shared_ptr<secrets::SecretsStorage>>(const bridge::VaultSecretsConfig&)> NewVaultStorage;
};

// The settings of facade's own secrets configuration and database; facade
// must outlive them.
SecretsSettings secretsSettingsOf(bridge::bridgeConfig& facade);

// The record of a store of the older format: SHA-256 of the passphrase as
// 64 lower-case hex digits (new stores get a stretched record, cipher.h).
std::string passphraseDigest(const std::string& passphrase);

Result<std::shared_ptr<secrets::SecretsStorage>> initDefaultSecretsStorage(const Context& ctx,
                                                                           const SecretsSettings& s);

}  // namespace vorerero::startup
