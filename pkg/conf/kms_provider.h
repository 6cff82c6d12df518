// KMSProvider and EncryptionKey: the key-management providers with their key
// history. The store keeps the bookkeeping only; the master keys live in the
// key manager, reached through the functions callers pass in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/types.h"

namespace vorerero::conf {

struct VaultKMS {
  std::string Endpoint;
  std::string EnginePath;
  std::string AuthType;
  std::string RetryDelay;
  friend bool operator==(const VaultKMS&, const VaultKMS&) = default;
};

struct KMSProviderMetadata {
  std::optional<VaultKMS> Vault;
  friend bool operator==(const KMSProviderMetadata&, const KMSProviderMetadata&) = default;
};

struct KMSProvider {
  UUID ID;
  std::string Name;
  KMSProviderType ProviderType;
  KMSProviderMetadata ProviderMetadata;
  bool Default = false;
  std::optional<UUID> ActiveKeyID;
  std::shared_ptr<EncryptionKey> ActiveKey;  // when loaded

  // A name that is not blank and a supported type with its settings.
  Error Validate() const;
};

struct EncryptionKey {
  UUID ID;
  std::string MasterKeyID;  // the key's id in the key manager
  Time CreatedAt{};
  std::optional<Time> RevokedAt;  // none while active or never replaced
  std::optional<UUID> KMSID;
  std::shared_ptr<KMSProvider> KMS;  // when loaded
};

// Given the provider and the master key id of its current key, returns the
// master key id of the new key. May run more than once for one rotation.
using ProcessKeyFunc = std::function<Result<std::string>(const KMSProvider&, const std::string&)>;
// Given the provider and the new key's master key id, completes the rotation.
using RotateKeyFunc = std::function<Error(const KMSProvider&, const std::string&)>;
// Called once after a provider's deletion has committed.
using DeletedKMSProviderFunc =
    std::function<void(const KMSProvider&, const std::vector<std::shared_ptr<EncryptionKey>>&)>;

}  // namespace vorerero::conf
