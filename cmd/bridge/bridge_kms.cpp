// Bridge operations on key management.
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "cmd/bridge/bridge_config.h"
#include "cmd/bridge/change_error.h"
#include "cmd/bridge/cleanup_context.h"
#include "cmd/logger/logger.h"
#include "pkg/base/duration.h"
#include "pkg/conf/errors.h"

namespace vorerero::bridge {

namespace {

Result<std::chrono::nanoseconds> parseDuration(const std::string& s) {
  auto d = ParseDuration(s);
  if (!d) return Unexpected(errors::Errorf("time: invalid duration {:?}", s));
  return *d;
}

}  // namespace

std::shared_ptr<kms::KMS> keySourceMap::get(const UUID& id) {
  std::unique_lock lock(mu_);
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second;
}

std::shared_ptr<kms::KMS> keySourceMap::put(const UUID& id, const std::shared_ptr<kms::KMS>& k) {
  std::unique_lock lock(mu_);
  return sources_.try_emplace(id, k).first->second;
}

void keySourceMap::remove(const UUID& id) {
  std::shared_ptr<kms::KMS> dropped;
  {
    std::unique_lock lock(mu_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    dropped = std::move(it->second);
    sources_.erase(it);
  }
  // Closed (its login task ended) once its last user lets go of it,
  // outside the lock: a Vault key manager's close waits for its task.
}

Result<std::shared_ptr<kms::KMS>> bridgeConfig::createKMSProviderKeySource(
    const Context& ctx, const conf::KMSProvider& p, const std::vector<std::string>& credentials) {
  (void)ctx;
  if (p.ProviderType == conf::kKMSProviderTypeVault) {
    conf::VaultKMS v = p.ProviderMetadata.Vault.value_or(conf::VaultKMS{});
    VORERERO_TRY(auto delay, parseDuration(v.RetryDelay));
    return services_.newVaultKMS(v, delay, credentials);
  }
  if (p.ProviderType == conf::kKMSProviderTypeVorerero) {
    VORERERO_TRY(auto secrets, services_.secretsStorage("default"));
    return services_.newVorereroKMS(p, storage_, secrets);
  }
  return Unexpected(conf::ErrKMSProviderTypeUnsupported);
}

Result<std::shared_ptr<kms::KMS>> bridgeConfig::getKMSProviderKeySource(const Context& ctx,
                                                                        const conf::KMSProvider& p) {
  if (auto cached = keySourceCache_.get(p.ID)) return cached;
  std::vector<std::string> creds;
  if (p.ProviderType == conf::kKMSProviderTypeVault) {
    VORERERO_TRY(auto store, services_.secretsStorage("default"));
    VORERERO_TRY(creds, store->ReadKMSCreds(ctx, p.Name));
  } else if (p.ProviderType != conf::kKMSProviderTypeVorerero) {
    return Unexpected(conf::ErrKMSProviderTypeUnsupported);
  }
  VORERERO_TRY(auto source, createKMSProviderKeySource(ctx, p, creds));
  // A racing caller's source may have landed first: it stays, and this one
  // is closed when dropped.
  return keySourceCache_.put(p.ID, source);
}

Result<KMSProvider> bridgeConfig::withKeySource(const Context& ctx, const conf::KMSProvider& p) {
  VORERERO_TRY(auto source, getKMSProviderKeySource(ctx, p));
  return KMSProvider{.Provider = p, .KeySource = std::move(source)};
}

Result<KMSProvider> bridgeConfig::DefaultKMS(const Context& ctx) {
  auto p = storage_->DefaultKMSProvider(ctx);
  if (!p) return Unexpected(confErrorToBridgeError(p.error()));
  return withKeySource(ctx, *p);
}

Error bridgeConfig::SetDefaultKMS(const Context& ctx, const std::string& provider) {
  return confErrorToBridgeError(storage_->SetDefaultKMSProvider(ctx, provider));
}

Result<std::vector<KMSProvider>> bridgeConfig::GetKMSProviders(const Context& ctx) {
  auto list = storage_->KMSProviders(ctx);
  if (!list) {
    if (errors::Is(list.error(), conf::ErrKMSProviderNotFound)) return std::vector<KMSProvider>{};
    return Unexpected(confErrorToBridgeError(list.error()));
  }
  std::vector<KMSProvider> out;
  for (const auto& p : *list) {
    VORERERO_TRY(KMSProvider k, withKeySource(ctx, *p));
    out.push_back(std::move(k));
  }
  return out;
}

Result<std::optional<KMSProvider>> bridgeConfig::GetKMSProvider(const Context& ctx, const std::string& name) {
  auto p = storage_->KMSProviderByName(ctx, name);
  if (!p) return Unexpected(confErrorToBridgeError(p.error()));
  VORERERO_TRY(KMSProvider k, withKeySource(ctx, *p));
  return std::optional<KMSProvider>(std::move(k));
}

Error bridgeConfig::AddKMSProvider(const Context& ctx, const std::string& name, const std::string& masterKeyID,
                                   const std::string& masterKey, const conf::KMSProviderMetadata& metadata,
                                   const std::vector<std::string>& credentials) {
  conf::KMSProvider p;
  p.Name = name;
  p.ProviderMetadata = metadata;
  p.ProviderType =
      metadata.Vault ? std::string(conf::kKMSProviderTypeVault) : std::string(conf::kKMSProviderTypeVorerero);
  if (Error err = p.Validate()) return confErrorToBridgeError(err);
  VORERERO_TRY(auto source, createKMSProviderKeySource(ctx, p, credentials));
  std::string keyID = masterKeyID;
  auto* storer = dynamic_cast<kms::KeyStorer*>(source.get());
  if (storer) {
    VORERERO_TRY(keyID, storer->StoreKey(ctx, masterKey));
  }
  if (Error err = storage_->AddKMSProvider(ctx, p, keyID)) {
    Error mapped = confErrorToBridgeError(err);
    if (!storer) return mapped;
    if (Error del = storer->DeleteKey(cleanupContext(ctx), keyID)) {
      return errors::Errorf("{}: cleanup failed: {}", mapped.Message(), del);
    }
    return mapped;
  }
  if (!credentials.empty()) {
    VORERERO_TRY(auto store, services_.secretsStorage("default"));
    VORERERO_RETURN_IF_ERROR(store->WriteKMSCreds(ctx, p.Name, credentials));
  }
  services_.setVaultInUse("GSE", p.ProviderType == conf::kKMSProviderTypeVault ? 1 : 0);
  return {};
}

Error bridgeConfig::DeleteKMSProvider(const Context& ctx, const std::string& name) {
  VORERERO_TRY(auto store, services_.secretsStorage("default"));
  std::optional<UUID> deleted;
  Error err = storage_->DeleteKMSProviderByName(
      ctx, name, [&](const conf::KMSProvider& p, const std::vector<std::shared_ptr<conf::EncryptionKey>>& keys) {
        deleted = p.ID;
        auto source = getKMSProviderKeySource(ctx, p);
        if (!source) {
          logger::LogIf(ctx, source.error());
          return;
        }
        auto* storer = dynamic_cast<kms::KeyStorer*>(source->get());
        if (!storer) return;
        for (const auto& k : keys) {
          if (Error del = storer->DeleteKey(ctx, k->MasterKeyID)) logger::LogIf(ctx, del);
        }
      });
  if (err) return confErrorToBridgeError(err);
  // The deleted provider's key source would otherwise stay logged in.
  if (deleted) keySourceCache_.remove(*deleted);
  return store->DeleteKMSCreds(ctx, name);
}

Error bridgeConfig::RevokeActiveKMSKey(const Context& ctx, const std::string& provider) {
  return confErrorToBridgeError(storage_->RevokeActiveKMSKey(ctx, provider));
}

Result<Key> bridgeConfig::RotateKMSKey(const Context& ctx, const std::string& provider, const std::string& masterKey) {
  // The store retries its transaction and runs the callbacks again each time:
  // the key is uploaded once per rotation and deleted if the rotation fails.
  std::optional<std::string> uploaded;
  kms::KeyStorer* uploadedTo = nullptr;
  std::shared_ptr<kms::KMS> uploadedSource;
  auto process = [&](const conf::KMSProvider& p, const std::string& current) -> Result<std::string> {
    VORERERO_TRY(auto source, getKMSProviderKeySource(ctx, p));
    auto* storer = dynamic_cast<kms::KeyStorer*>(source.get());
    if (!storer) {
      if (!masterKey.empty()) return Unexpected(conf::ErrKMSProviderMasterKeyUploadUnsupported);
      return current;
    }
    if (masterKey.empty()) return Unexpected(conf::ErrKMSProviderMasterKeyRequired);
    if (uploaded) return *uploaded;
    VORERERO_TRY(std::string id, storer->StoreKey(ctx, masterKey));
    uploaded = id;
    uploadedTo = storer;
    uploadedSource = source;
    return id;
  };
  auto rotate = [&](const conf::KMSProvider& p, const std::string& id) -> Error {
    VORERERO_TRY(auto source, getKMSProviderKeySource(ctx, p));
    if (Error err = source->Rotate(ctx, id)) {
      return bridgeConfigChangeError{.message = fmt::format("Failed to rotate key, err: {}", err.Message()), .err = {}};
    }
    return {};
  };
  auto key = storage_->RotateKMSKey(ctx, provider, process, rotate);
  if (!key) {
    if (uploaded && uploadedTo) {
      if (Error del = uploadedTo->DeleteKey(cleanupContext(ctx), *uploaded)) logger::LogIf(ctx, del);
    }
    return Unexpected(key.error());
  }
  return Key{.ID = key->MasterKeyID, .Activated = key->CreatedAt, .Deactivated = key->RevokedAt};
}

Result<bool> bridgeConfig::IsBucketEncryptionEnabled(const Context& ctx, const std::string& bucket) {
  auto b = GetBucketInAnyState(ctx, bucket);
  if (!b) {
    if (errors::Is(b.error(), conf::ErrVirtualBucketNotFound)) return false;
    return Unexpected(b.error());
  }
  return b->EncryptionEnabled;
}

}  // namespace vorerero::bridge
