/*
 * Opens the default secrets storage a database is bound to. secretsSettingsOf adapts the facade
 * into callbacks and values; initDefaultSecretsStorage reads the stored type and record through
 * them, then hands over to the postgres or vault opener. Only a first start writes the type and
 * record back, after the opener has succeeded. Both kinds are created under the name "default".
 */
#include "cmd/startup/secrets_init.h"

#include "pkg/base/digest.h"
#include "pkg/secrets/storage/cipher.h"
#include "pkg/secrets/storage/postgres_storage.h"
#include "pkg/secrets/storage/vault_storage.h"

namespace vorerero::startup {

namespace {

// The storage over the store's record; a first start makes the record
// (stretching the passphrase) and sets it in record.
Result<std::shared_ptr<secrets::SecretsStorage>> initPostgresSecretsStorage(const SecretsSettings& s, bool first,
                                                                            std::string& record) {
  const std::string& pass = s.Config.Postgres.MasterPassphrase;
  if (pass.empty()) {
    return Unexpected(errors::New("a master passphrase must be set when using postgres for secrets storage"));
  }
  std::shared_ptr<const secrets::storage::SealKey> key;
  // A first start makes a new key and fills record for the caller to save; later starts need that
  // same record together with the passphrase to get the key back.
  if (first) {
    VORERERO_TRY(auto made, secrets::storage::NewStoreKey(pass));
    record = std::move(made.record);
    key = std::move(made.key);
  } else {
    VORERERO_TRY(key, secrets::storage::OpenStoreKey(pass, record));
  }
  return secrets::NewPostgresStorage("default", std::move(key), s.DB);
}

Result<std::shared_ptr<secrets::SecretsStorage>> initVaultSecretsStorage(const SecretsSettings& s) {
  const auto& v = s.Config.Vault;
  if (v.Endpoint.empty() || v.ApproleID.empty() || v.ApproleSecret.empty()) {
    return Unexpected(errors::New("vault secrets config requires the fields 'endpoint', 'approleId', 'approleSecret"));
  }
  if (!s.NewVaultStorage) {
    return Unexpected(errors::New("could not instantiate vault storage: no Vault storage factory is set"));
  }
  auto opened = s.NewVaultStorage(v);
  if (!opened) return Unexpected(errors::Errorf("could not instantiate vault storage: {}", opened.error()));
  return opened;
}

}  // namespace

SecretsSettings secretsSettingsOf(bridge::bridgeConfig& facade) {
  SecretsSettings s;
  s.SecretStorageInfo = [&facade](const Context& c) { return facade.SecretStorageInfo(c); };
  s.SetSecretStorageInfo = [&facade](const Context& c, const std::string& t, const std::string& h) {
    return facade.SetSecretStorageInfo(c, t, h);
  };
  s.Config = facade.GetSecretsConfig();
  s.DB = facade.DB();
  s.NewVaultStorage = [](const bridge::VaultSecretsConfig& v) {
    return secrets::NewVaultStorage("default", v.Endpoint, "approle", v.RetryDelay, {v.ApproleID, v.ApproleSecret});
  };
  return s;
}

std::string passphraseDigest(const std::string& passphrase) {
  return secrets::storage::PassphraseCheckValue(passphrase);
}

Result<std::shared_ptr<secrets::SecretsStorage>> initDefaultSecretsStorage(const Context& ctx,
                                                                           const SecretsSettings& s) {
  VORERERO_TRY(auto info, s.SecretStorageInfo(ctx));
  auto [type, hash] = info;
  const bool first = type == "none";
  // Without a Vault endpoint a new database gets postgres. On later starts the recorded type wins,
  // so adding an endpoint to the configuration doesn't switch an existing database to vault.
  if (first) type = s.Config.Vault.Endpoint.empty() ? "postgres" : "vault";
  std::shared_ptr<secrets::SecretsStorage> storage;
  // Starts as the stored record; a first postgres start replaces it, while the vault path leaves
  // it as it was read.
  std::string record = hash;
  if (type == "vault") {
    VORERERO_TRY(storage, initVaultSecretsStorage(s));
  } else if (type == "postgres") {
    VORERERO_TRY(storage, initPostgresSecretsStorage(s, first, record));
  } else {
    return Unexpected(errors::Errorf("unknown secret storage type \"{}\"", type));
  }
  // Saved last, so a failed opening leaves the type at "none" and the next start chooses afresh.
  if (first) VORERERO_RETURN_IF_ERROR(s.SetSecretStorageInfo(ctx, type, record));
  return storage;
}

}  // namespace vorerero::startup
