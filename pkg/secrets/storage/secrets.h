// The typed secrets storage as the configuration facade uses it: backend
// key pairs and key files, KMS provider logins, registered under a storage
// id ("default" is the system's own). The PostgreSQL, Vault and filesystem
// back ends arrive with the secrets subsystem; MemoryStorage serves until
// then.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace vorerero::secrets {

// "secret not found": compared through wrapping.
extern const Error ErrSecretNotFound;

struct BackendCreds {
  std::string AccessKey;
  std::string SecretKey;
};

// Thread safety: any thread.
class SecretsStorage {
 public:
  virtual ~SecretsStorage() = default;
  virtual Result<BackendCreds> ReadBackendCreds(const Context& ctx, const UUID& backend) = 0;
  virtual Error WriteBackendCreds(const Context& ctx, const UUID& backend, const BackendCreds& creds) = 0;
  virtual Error DeleteBackendCreds(const Context& ctx, const UUID& backend) = 0;
  virtual Result<std::string> ReadBackendJSON(const Context& ctx, const UUID& backend) = 0;
  virtual Error WriteBackendJSON(const Context& ctx, const UUID& backend, const std::string& json) = 0;
  virtual Result<std::vector<std::string>> ReadKMSCreds(const Context& ctx, const std::string& provider) = 0;
  virtual Error WriteKMSCreds(const Context& ctx, const std::string& provider, const std::vector<std::string>& creds) = 0;
  virtual Error DeleteKMSCreds(const Context& ctx, const std::string& provider) = 0;

  // A secret by its path ("iam/key/AIKA..."); nullopt when the path holds
  // nothing. Write replaces any earlier value; deleting a path that holds
  // nothing is no error.
  virtual Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path) = 0;
  virtual Error Write(const Context& ctx, const std::string& path, const std::string& value) = 0;
  virtual Error Delete(const Context& ctx, const std::string& path) = 0;
};

// Registers s process-wide under id; a second one with the same id fails.
Error AddStorage(std::shared_ptr<SecretsStorage> s, const std::string& id);
// The storage registered under id.
Result<std::shared_ptr<SecretsStorage>> Storage(const std::string& id);
// Forgets every registration (tests).
void ResetStoragesForTest();

// Secrets held in memory only.
std::shared_ptr<SecretsStorage> NewMemoryStorage();

}  // namespace vorerero::secrets
