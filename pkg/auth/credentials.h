// A caller's credentials, their validity rules and the making of new key
// pairs.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::auth {

inline constexpr size_t accessKeyMaxLen = 20;  // generated access keys
inline constexpr size_t secretKeyMaxLen = 40;  // generated secret keys
inline constexpr std::string_view alphaNumericTable = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The status of usable credentials.
inline constexpr std::string_view statusEnabled = "enabled";
// The instant that means "never expires" (as does the zero time).
inline const std::chrono::system_clock::time_point timeSentinel = std::chrono::system_clock::from_time_t(0);

struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::chrono::system_clock::time_point Expiration{};
  std::string SessionToken;
  std::string Status;

  // False for the zero time and the no-expiry instant; otherwise whether
  // Expiration lies before now.
  bool IsExpired() const;
  // Status "enabled" or empty, an access key of 3 bytes or more, a secret
  // key of 8 bytes or more, not expired.
  bool IsValid() const;
  // o valid, the same access key, and secret keys and session tokens equal
  // (compared in constant time). The receiver's validity is not examined.
  bool Equal(const Credentials& o) const;
};

// {"accessKey", "secretKey", "expiration", "sessionToken", "status"}, each
// left out when empty.
void to_json(nlohmann::json& j, const Credentials& c);

// Claims of a session token.
using Claims = std::map<std::string, nlohmann::json>;

// A fresh random key pair, status "enabled". With a non-zero "exp" claim
// (whole seconds since 1970 as an integer, a float whose integer part
// counts, or a decimal text) the credentials expire then and carry a
// session token: the claims plus "accessKey", signed HS512 with
// tokenSecret. Any other "exp" fails with "invalid expiry value".
Result<Credentials> GetNewCredentialsWithMetadata(Claims claims, std::string_view tokenSecret);

}  // namespace vorerero::auth
