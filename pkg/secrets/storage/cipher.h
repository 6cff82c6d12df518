// The sealing of rows of the PostgreSQL secret storage: AES-256-GCM with
// a key of the row's salt (16 fresh random bytes per write), the nonce the
// first 12 bytes of SHA-256(secret path), no additional data; the stored
// value is the ciphertext followed by the 16-byte tag.
//
// The row key depends on the store's record, kept with the storage kind:
// - "pbkdf2-sha256$<iterations>$<store salt hex>$<check hex>" (stores made
//   since the passphrase is stretched): the passphrase is stretched once
//   per process with PBKDF2-HMAC-SHA-256 over the store salt; a row key is
//   HMAC-SHA-256(stretched, row salt) and the check HMAC-SHA-256(stretched,
//   "passphrase check"), so a guess costs the full stretch either way.
// - 64 hex digits, SHA-256(passphrase) (older stores, still read and
//   written in their format): a row key is SHA-256(passphrase || row salt).
#pragma once

#include <memory>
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
  friend class SealKey;
  Cipher(std::string key, std::string nonce) : key_(std::move(key)), nonce_(std::move(nonce)) {}
  std::string key_;
  std::string nonce_;
};

// The sealer for the secret at path, with the given salt, in the older
// format (SealKey::Legacy(passphrase).For(path, salt)).
Cipher getCipher(std::string_view passphrase, std::string_view path, std::string_view salt);

// 16 fresh random bytes.
std::string NewSalt();

// The PBKDF2 count of new stores (OWASP's advice for PBKDF2-HMAC-SHA-256).
inline constexpr int kKDFIterations = 600000;

// The passphrase refused by a store's record.
extern const Error ErrPassphraseMismatch;

class SealKey;

struct StoreKey {
  std::string record;
  std::shared_ptr<const SealKey> key;
};

// A new store's record and key: a fresh store salt, iterations rounds.
Result<StoreKey> NewStoreKey(std::string_view passphrase, int iterations = kKDFIterations);
// The key of a store whose record is given; ErrPassphraseMismatch when the
// passphrase is not the store's, an error for a record of neither form.
Result<std::shared_ptr<const SealKey>> OpenStoreKey(std::string_view passphrase, std::string_view record);

// What the rows of one store are sealed with (see the top of this file).
// Holds key material, wiped on destruction.
// Thread safety: immutable; For may run concurrently.
class SealKey {
 public:
  // A store of the older format.
  static std::shared_ptr<const SealKey> Legacy(std::string_view passphrase);
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;
  ~SealKey();

  // The sealer for the secret at path, with its row salt.
  Cipher For(std::string_view path, std::string_view salt) const;

 private:
  friend Result<StoreKey> NewStoreKey(std::string_view, int);
  friend Result<std::shared_ptr<const SealKey>> OpenStoreKey(std::string_view, std::string_view);
  static std::shared_ptr<const SealKey> make(bool stretched, std::string material);
  SealKey(bool stretched, std::string material) : stretched_(stretched), material_(std::move(material)) {}
  bool stretched_;
  std::string material_;  // the stretched key, or the passphrase itself
};

// The check value of an older store's record: lower-case hex SHA-256 of
// the passphrase (unsalted).
std::string PassphraseCheckValue(std::string_view passphrase);
// Compares the configured passphrase with a stored check value in constant
// time.
bool PassphraseMatches(std::string_view passphrase, std::string_view check_value);

}  // namespace vorerero::secrets::storage
