#include "pkg/auth/credentials.h"

#include <openssl/crypto.h>

namespace vorerero::auth {

namespace {
bool constantTimeEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

bool Credentials::IsValid() const {
  if (Status == "off" || AccessKey.empty() || SecretKey.empty()) return false;
  return Expiration == std::chrono::system_clock::time_point{} || Expiration > std::chrono::system_clock::now();
}

bool Credentials::Equal(const Credentials& o) const {
  if (!o.IsValid()) return false;
  return AccessKey == o.AccessKey && constantTimeEqual(SecretKey, o.SecretKey) &&
         constantTimeEqual(SessionToken, o.SessionToken);
}

}  // namespace vorerero::auth
