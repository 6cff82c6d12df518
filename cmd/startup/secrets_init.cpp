#include "cmd/startup/secrets_init.h"

#include <openssl/sha.h>

namespace vorerero::startup {

std::string passphraseDigest(const std::string& passphrase) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

Result<std::shared_ptr<secrets::SecretsStorage>> initDefaultSecretsStorage(const Context& ctx,
                                                                           const SecretsSettings& s) {
  VORERERO_TRY(auto info, s.SecretStorageInfo(ctx));
  auto [type, hash] = info;
  const bool first = type == "none";
  if (first) type = s.Config.Vault.Endpoint.empty() ? "postgres" : "vault";
  std::shared_ptr<secrets::SecretsStorage> storage;
  std::string record = hash;
  if (type == "vault") {
    const auto& v = s.Config.Vault;
    if (v.Endpoint.empty() || v.ApproleID.empty() || v.ApproleSecret.empty()) {
      return Unexpected(errors::New("vault secrets config requires the fields 'endpoint', 'approleId', 'approleSecret"));
    }
    auto opened = s.Open("vault");
    if (!opened) return Unexpected(errors::Errorf("could not instantiate vault storage: {}", opened.error()));
    storage = *opened;
  } else if (type == "postgres") {
    const auto& pass = s.Config.Postgres.MasterPassphrase;
    if (pass.empty()) {
      return Unexpected(errors::New("a master passphrase must be set when using postgres for secrets storage"));
    }
    std::string digest = passphraseDigest(pass);
    if (first) {
      record = digest;
    } else if (hash != digest) {
      return Unexpected(errors::New("secrets storage passphrase does not match the one Vorerero was first started with"));
    }
    VORERERO_TRY(storage, s.Open("postgres"));
  } else {
    return Unexpected(errors::Errorf("unknown secret storage type \"{}\"", type));
  }
  if (first) VORERERO_RETURN_IF_ERROR(s.SetSecretStorageInfo(ctx, type, record));
  return storage;
}

}  // namespace vorerero::startup
