// A caller's credentials.
#pragma once

#include <chrono>
#include <string>

namespace vorerero::auth {

struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::chrono::system_clock::time_point Expiration{};  // none: never expires
  std::string SessionToken;
  std::string Status = "on";  // "on" or "off"

  // An access key and secret key, enabled and not expired.
  bool IsValid() const;
  // Both valid, the same access key, and secret keys and session tokens
  // equal (compared in constant time).
  bool Equal(const Credentials& o) const;
};

}  // namespace vorerero::auth
