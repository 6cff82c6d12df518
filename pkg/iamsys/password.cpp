/*
 * Hashes and verifies passwords with bcrypt through crypt_r, and turns a uid and hash pair into
 * JSON and back. Setting a password stores a freshly salted hash; checking one reruns crypt_r with
 * the stored hash as the setting, which supplies the salt and cost, and compares the two texts.
 */
#include "pkg/iamsys/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "pkg/base/random.h"

namespace vorerero::iamsys {

const Error ErrPasswordMismatch = errors::New("the password does not match");

namespace {

// A candidate bcrypt would read differently from what the user typed.
bool hashable(std::string_view password) {
  // crypt_r takes a C string, so "correct\0horse" would be hashed as "correct".
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::string> generatePasswordHash(std::string_view password) {
  // Tested ahead of hashable, which also covers length, so that each refusal gets its own message.
  if (password.size() > kMaxPasswordBytes) return Unexpected(errors::New("password is longer than 72 bytes"));
  if (!hashable(password)) return Unexpected(errors::New("password holds a NUL byte"));
  std::string entropy = random::Bytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", kBcryptCost, entropy.data(), static_cast<int>(entropy.size()), setting,
                        sizeof(setting))) {
    return Unexpected(errors::New("bcrypt: cannot make a salt"));
  }
  // crypt_data is tens of kilobytes or larger, too big to put on the stack lightly. The result
  // points into it, so it must outlive the copy returned below.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  if (!out || out[0] == '*') return Unexpected(errors::New("bcrypt: hashing failed"));
  return std::string(out);
}

Error comparePassword(std::string_view hash, std::string_view password) {
  // The prefix test keeps crypt_r from verifying hashes of its other schemes.
  if (!hashable(password) || !hash.starts_with("$2")) return ErrPasswordMismatch;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password), setting(hash);
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // Equal sizes are required before the comparison below, which reads hash.size() bytes from both
  // sides.
  if (!out || out[0] == '*' || std::string_view(out).size() != hash.size()) return ErrPasswordMismatch;
  if (CRYPTO_memcmp(out, hash.data(), hash.size()) != 0) return ErrPasswordMismatch;
  return {};
}

std::string PasswordInfo::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["uid"] = uid_;
  j["hash"] = hash_;
  return j.dump();
}

Error PasswordInfo::UnmarshalJSON(std::string_view text) {
  // With exceptions off, bad or empty text gives a discarded value, which is_object() rejects.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return errors::New("password record is not a JSON object");
  auto uid = j.find("uid");
  auto hash = j.find("hash");
  if (uid == j.end() || !uid->is_string() || hash == j.end() || !hash->is_string()) {
    return errors::New("password record lacks its uid or hash");
  }
  // Assigned only after both fields passed, so a refused record leaves the object as it was.
  uid_ = uid->get<std::string>();
  hash_ = hash->get<std::string>();
  return {};
}

Error PasswordInfo::setPassword(std::string_view password) {
  VORERERO_TRY(hash_, generatePasswordHash(password));
  return {};
}

}  // namespace vorerero::iamsys
