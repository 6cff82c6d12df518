// Key management: 256-bit data keys handed out together with a sealed
// form that only the key manager opens again. Two key managers: the
// system's own over uploaded RSA key-encryption keys (RSA-OAEP, SHA-256),
// and a Vault transit engine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::conf {
class Storage;
}
namespace vorerero::secrets {
class SecretsStorage;
}

namespace vorerero::kms {

// A plaintext data key: it lives in memory for one request.
using DataKey = std::array<uint8_t, 32>;

// What binds a sealed key to its use; its text form enters the sealing.
// (Named apart from the request Context every operation takes.)
using KeyContext = std::map<std::string, std::string>;

// {"k1":"v1","k2":"v2"}: keys in ascending byte order, keys and values
// written as they are, without escaping; "{}" when empty.
std::string KeyContextText(const KeyContext& c);
// The key id followed by the context's text form.
std::string prepareLabel(const std::string& keyID, const KeyContext& c);

// A key description. Activated and Deactivated are zero when not set.
struct Key {
  std::string ID;
  std::chrono::system_clock::time_point Activated{};
  std::chrono::system_clock::time_point Deactivated{};
  std::string Version;
  // {"id","activated"[,"version"][,"deactivated"]}, times in RFC 3339 (UTC,
  // with the fraction of a second when there is one).
  std::string MarshalJSON() const;
  friend bool operator==(const Key&, const Key&) = default;
};

struct GeneratedKey {
  DataKey Plain{};
  std::string Sealed;
};

// Thread safety: key managers are shared by all requests.
class KMS {
 public:
  virtual ~KMS() = default;
  virtual Result<GeneratedKey> GenerateKey(const Context& ctx, const std::string& keyID, const KeyContext& c) = 0;
  virtual Error Rotate(const Context& ctx, const std::string& keyID) = 0;
  virtual Result<std::vector<Key>> RotatedKeys(const Context& ctx) = 0;
  // Fails unless the unsealed key has exactly 32 bytes.
  virtual Result<DataKey> UnsealKey(const Context& ctx, const std::string& keyID, const std::string& sealed,
                                    const KeyContext& c) = 0;
  // Ends the key manager's background work (a Vault login task); further
  // calls fail as its server decides. Idempotent; the destructor calls it.
  virtual void Close() {}
};

// Offered by key managers that accept uploaded keys.
class KeyStorer {
 public:
  virtual ~KeyStorer() = default;
  // Stores the PEM of an RSA private key; gives its key id. A failed
  // write gives its error alone: the caller has nothing to undo.
  virtual Result<std::string> StoreKey(const Context& ctx, const std::string& pem) = 0;
  virtual Error DeleteKey(const Context& ctx, const std::string& keyID) = 0;
};

// The system's own key manager of the provider providerName: its keys live
// in secrets (the PEM as uploaded) and its key records in store.
std::shared_ptr<KMS> NewVorereroKMS(const std::string& providerName, std::shared_ptr<conf::Storage> store,
                                    std::shared_ptr<secrets::SecretsStorage> secrets);

// A Vault transit key manager; logs its own client in (authType "approle"
// with role id and secret id, or "noauth").
Result<std::shared_ptr<KMS>> NewVaultKMS(const std::string& endpoint, const std::string& enginePath,
                                         const std::string& authType, std::chrono::nanoseconds retryDelay,
                                         const std::vector<std::string>& credentials);

// The key id of an RSA private key's PEM: the URL-safe base64 (no padding)
// of the SHA-256 of its public key's PKIX DER; 43 characters.
Result<std::string> computeKeyID(const std::string& pem);

}  // namespace vorerero::kms
