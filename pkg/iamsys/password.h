// Console passwords: bcrypt hashes in the standard modular form, and the
// password record kept in the secrets storage ({"uid", "hash"}).
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::iamsys {

// bcrypt reads only the first 72 bytes of a password: longer ones are
// refused when set and never verify, rather than silently truncated.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr int kBcryptCost = 10;

// "the password does not match".
extern const Error ErrPasswordMismatch;

// The "$2a$10$..." hash of password (60 characters). Fails for a password
// over kMaxPasswordBytes or holding a NUL byte.
Result<std::string> generatePasswordHash(std::string_view password);
// No error when password matches hash (whose own cost is used);
// ErrPasswordMismatch otherwise, also for a candidate bcrypt cannot judge.
Error comparePassword(std::string_view hash, std::string_view password);

class PasswordInfo {
 public:
  PasswordInfo() = default;
  PasswordInfo(std::string uid, std::string hash) : uid_(std::move(uid)), hash_(std::move(hash)) {}

  std::string MarshalJSON() const;
  // The per-user key that signs console tokens: the hash text.
  std::string Signature() const { return hash_; }
  Error UnmarshalJSON(std::string_view text);
  Error Validate(std::string_view password) const { return comparePassword(hash_, password); }
  const std::string& passwordHash() const { return hash_; }
  Error setPassword(std::string_view password);
  // The user id text the record is stored under.
  const std::string& storageKey() const { return uid_; }

 private:
  std::string uid_, hash_;
};

}  // namespace vorerero::iamsys
