// The sealing of rows of the PostgreSQL secret storage: AES-256-GCM with
// the key SHA-256(passphrase || salt), the nonce the first 12 bytes of
// SHA-256(secret path), no additional data; the stored value is the
// ciphertext followed by the 16-byte tag. The salt is 16 fresh random
// bytes per write. This is the stored format; it cannot change.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::secrets::storage {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// A sealed value failed to open (wrong passphrase, path or salt, or
// tampering).
extern const Error ErrSecretAuthentication;

// The sealer of one secret. Holds key material, wiped on destruction.
// Thread safety: immutable; Seal and Open may run concurrently.
class Cipher {
 public:
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  Cipher(Cipher&&) noexcept;
  ~Cipher();

  const std::string& Nonce() const { return nonce_; }
  Result<std::string> Seal(std::string_view plaintext) const;
  Result<std::string> Open(std::string_view sealed) const;

 private:
  friend Cipher getCipher(std::string_view, std::string_view, std::string_view);
  Cipher(std::string key, std::string nonce) : key_(std::move(key)), nonce_(std::move(nonce)) {}
  std::string key_;
  std::string nonce_;
};

// The sealer for the secret at path, with the given salt.
Cipher getCipher(std::string_view passphrase, std::string_view path, std::string_view salt);

// 16 fresh random bytes.
std::string NewSalt();

// The check value stored with the storage kind: lower-case hex SHA-256 of
// the passphrase (unsalted: fixed by the stored format).
std::string PassphraseCheckValue(std::string_view passphrase);
// Compares the configured passphrase with a stored check value in constant
// time.
bool PassphraseMatches(std::string_view passphrase, std::string_view check_value);

}  // namespace vorerero::secrets::storage
