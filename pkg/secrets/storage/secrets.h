// SecretsStorage: a named secrets storage, a backend plus its registry id,
// with typed accessors that put every kind of secret of the system under a
// fixed path and value format. The process-wide registry holds the
// storages by id ("default" is the system's own; records of backends and
// login profiles name theirs).
//
// Paths of the accessors:
//   cred/<backend id>                    backend key pair or key file (JSON)
//   iam/user/<sha256hex(user key)>       IAM password record
//   iam/key/<access key id>              IAM access-key secret record
//   tls/publicCert, tls/privateKey       the server's certificate
//   acme/<name>                          certificate-cache entries
//   kms/cred/<sha256hex(provider)>       KMS provider login (JSON array)
//   kms/key/<sha256hex(provider, key)>   key-encryption key (PEM)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/secrets/storage/storage_backend.h"

namespace vorerero::secrets {

// "secret not found": wrapped by the backend-credential readers when
// nothing is stored; test with errors::Is.
extern const Error ErrSecretNotFound;
// "invalid path".
extern const Error ErrInvalidPath;

struct BackendCreds {
  std::string AccessKey;
  std::string SecretKey;
  friend bool operator==(const BackendCreds&, const BackendCreds&) = default;
};

// The server certificate; a part that is not stored is nullopt.
struct TLSCert {
  std::optional<std::string> Cert;
  std::optional<std::string> Key;
};

// A small value: copies share one backend. A record without a backend
// answers every typed accessor with that accessor's "secret storage not
// defined" error, without a backend call.
// Thread safety: any thread; the record has no state of its own.
class SecretsStorage {
 public:
  SecretsStorage() = default;
  SecretsStorage(std::string id, std::shared_ptr<StorageBackend> backend)
      : backend_(std::move(backend)), id_(std::move(id)) {}

  const std::string& ID() const { return id_; }

  // The backend's operations on raw paths. Without a backend they fail
  // with "secret storage not defined".
  Error Delete(const Context& ctx, const std::string& path) const;
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) const;
  Result<std::optional<std::string>> Read(const Context& ctx, const std::string& path) const;
  Error Teardown() const;
  Error Write(const Context& ctx, const std::string& path, const std::string& value) const;

  // Backend credentials: one entry per backend holding either the key
  // pair or the key file; reading one kind through the other gives empty
  // results. A backend with nothing stored fails with ErrSecretNotFound.
  Error WriteBackendCreds(const Context& ctx, const UUID& backend, const BackendCreds& creds) const;
  Result<BackendCreds> ReadBackendCreds(const Context& ctx, const UUID& backend) const;
  Error DeleteBackendCreds(const Context& ctx, const UUID& backend) const;
  Error WriteBackendJSON(const Context& ctx, const UUID& backend, const std::string& json) const;
  // The key file; "" when the entry holds none.
  Result<std::string> ReadBackendJSON(const Context& ctx, const UUID& backend) const;

  // IAM password records by user key (the user's id); opaque bytes,
  // nullopt when none is stored.
  Result<std::optional<std::string>> ReadIAMUser(const Context& ctx, const std::string& userKey) const;
  Error WriteIAMUser(const Context& ctx, const std::string& userKey, const std::string& value) const;
  Error DeleteIAMUser(const Context& ctx, const std::string& userKey) const;
  // Every stored password record, in the backend's list order.
  Result<std::vector<std::string>> ListIAMUsers(const Context& ctx) const;

  // IAM access-key secret records by access key id.
  Result<std::optional<std::string>> ReadIAMAccessKey(const Context& ctx, const std::string& keyID) const;
  Error WriteIAMAccessKey(const Context& ctx, const std::string& keyID, const std::string& value) const;
  Error DeleteIAMAccessKey(const Context& ctx, const std::string& keyID) const;
  // The access key ids that have a record.
  Result<std::vector<std::string>> ListIAMAccessKeys(const Context& ctx) const;

  Result<TLSCert> ReadTLSCert(const Context& ctx) const;
  // Writes the certificate, then the key; stops at the first failure.
  Error WriteTLSCert(const Context& ctx, const std::string& cert, const std::string& key) const;
  // Deletes "tls/" + name ("publicCert" or "privateKey").
  Error DeleteTLSCert(const Context& ctx, const std::string& name) const;

  // Certificate-cache entries; nullopt is a cache miss.
  Result<std::optional<std::string>> ReadACME(const Context& ctx, const std::string& name) const;
  Error WriteACME(const Context& ctx, const std::string& name, const std::string& value) const;
  Error DeleteACME(const Context& ctx, const std::string& name) const;

  // A KMS provider's login values; fails when none are stored.
  Error WriteKMSCreds(const Context& ctx, const std::string& provider, const std::vector<std::string>& creds) const;
  Result<std::vector<std::string>> ReadKMSCreds(const Context& ctx, const std::string& provider) const;
  Error DeleteKMSCreds(const Context& ctx, const std::string& provider) const;

  // A key-encryption key of the system's own KMS (PEM); fails when none
  // is stored.
  Error WriteKMSKey(const Context& ctx, const std::string& provider, const std::string& keyID,
                    const std::string& pem) const;
  Result<std::string> ReadKMSKey(const Context& ctx, const std::string& provider, const std::string& keyID) const;
  Error DeleteKMSKey(const Context& ctx, const std::string& provider, const std::string& keyID) const;

 private:
  std::shared_ptr<StorageBackend> backend_;
  std::string id_;
};

// Tears down and forgets every registered storage, then registers the
// given ones in order; stops at the first failure (earlier ones stay).
Error InitStorages(const std::vector<SecretsStorage>& storages);
// Registers s under its own id; an id registered already fails and the
// registry stays as it was.
Error AddStorage(const SecretsStorage& s);
// The storage registered under id; the record stays valid after a later
// InitStorages or reset drops it (its backend may then be torn down).
Result<std::shared_ptr<SecretsStorage>> Storage(const std::string& id);
// Forgets every registered storage (tests): a lookup then fails as before
// the first registration. Safe while other threads look storages up.
void ResetStoragesForTest();

// A storage whose values live in this process only (tests).
std::shared_ptr<SecretsStorage> NewMemoryStorage(std::string id = "default");

}  // namespace vorerero::secrets
