// Key sources as the configuration facade uses them. The system's own key
// manager and the Vault transit engine arrive with the key-management
// subsystem; until then both key sources keep their keys in memory.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::kms {

// Thread safety: any thread.
class KMS {
 public:
  virtual ~KMS() = default;
  virtual Error Rotate(const Context& ctx, const std::string& keyID) = 0;
};

// Offered by key sources that accept uploaded keys.
class KeyStorer {
 public:
  virtual ~KeyStorer() = default;
  // Stores a PEM document; gives the new key's id.
  virtual Result<std::string> StoreKey(const Context& ctx, const std::string& pem) = 0;
  virtual Error DeleteKey(const Context& ctx, const std::string& keyID) = 0;
};

// The own key manager of provider name.
std::shared_ptr<KMS> NewVorereroKMS(const std::string& providerName);
// A Vault transit key source; credentials are the login values.
Result<std::shared_ptr<KMS>> NewVaultKMS(const std::string& endpoint, const std::string& enginePath,
                                         const std::string& authType, std::chrono::nanoseconds retryDelay,
                                         const std::vector<std::string>& credentials);

}  // namespace vorerero::kms
