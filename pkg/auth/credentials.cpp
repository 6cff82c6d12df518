/*
 * Makes fresh key pairs and decides whether credentials are usable. A new pair draws both keys
 * from OpenSSL's random source; the exp claim then decides between credentials that never expire
 * and have no token, and ones that end at that time and carry the claims in a signed session
 * token. Expiry feeds validity and validity feeds equality, so a comparison also depends on the
 * clock.
 */
#include "pkg/auth/credentials.h"

#include <openssl/rand.h>

#include <charconv>
#include <cmath>

#include "pkg/auth/errors.h"
#include "pkg/auth/jwt.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::auth {

namespace {

Result<std::string> randomBytes(size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    return Unexpected(errors::Errorf("Not enough data. Expected to read: {} bytes, got: {} bytes", n, 0));
  }
  return buf;
}

// "exp" in whole seconds; 0 when absent.
Result<int64_t> expToInt64(const Claims& claims) {
  auto it = claims.find("exp");
  if (it == claims.end()) return int64_t{0};
  const auto& v = it->second;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(std::trunc(v.get<double>()));
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character it can't use and still reports success: "12x" gives
    // 12 with p at the x. Only the test of p against the end rejects such text.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
      return Unexpected(errors::Errorf("strconv.ParseInt: parsing {:?}: invalid syntax", s));
    }
    return n;
  }
  return Unexpected(errors::New("invalid expiry value"));
}

}  // namespace

bool Credentials::IsExpired() const {
  if (Expiration == std::chrono::system_clock::time_point{} || Expiration == timeSentinel) return false;
  return Expiration < std::chrono::system_clock::now();
}

bool Credentials::IsValid() const {
  if (Status != statusEnabled && !Status.empty()) return false;
  return AccessKey.size() >= accessKeyMinLen && SecretKey.size() >= secretKeyMinLen && !IsExpired();
}

bool Credentials::Equal(const Credentials& o) const {
  if (!o.IsValid()) return false;
  return AccessKey == o.AccessKey && digest::ConstantTimeEqual(SecretKey, o.SecretKey) &&
         digest::ConstantTimeEqual(SessionToken, o.SessionToken);
}

void to_json(nlohmann::json& j, const Credentials& c) {
  j = nlohmann::json::object();
  if (!c.AccessKey.empty()) j["accessKey"] = c.AccessKey;
  if (!c.SecretKey.empty()) j["secretKey"] = c.SecretKey;
  // system_clock counts from 1970, so timeSentinel equals the zero time and credentials that never
  // expire leave this member out too.
  if (c.Expiration != std::chrono::system_clock::time_point{}) {
    j["expiration"] = std::chrono::duration_cast<std::chrono::seconds>(c.Expiration.time_since_epoch()).count();
  }
  if (!c.SessionToken.empty()) j["sessionToken"] = c.SessionToken;
  if (!c.Status.empty()) j["status"] = c.Status;
}

Result<Credentials> GetNewCredentialsWithMetadata(Claims claims, std::string_view tokenSecret) {
  Credentials cred;
  VORERERO_TRY(auto keyBytes, randomBytes(accessKeyMaxLen));
  cred.AccessKey.reserve(accessKeyMaxLen);
  // The remainder picks one of 36 characters: byte 47 gives index 11, a 'B'.
  for (unsigned char b : keyBytes) cred.AccessKey.push_back(alphaNumericTable[b % alphaNumericTable.size()]);

  VORERERO_TRY(auto secretBytes, randomBytes(secretKeyMaxLen));
  // Base64 carries 6 bits a character, so the first 30 of the 40 random bytes fill all 40
  // characters and the cut removes any padding.
  cred.SecretKey = encoding::Base64Encode(secretBytes).substr(0, secretKeyMaxLen);
  for (char& c : cred.SecretKey) {
    if (c == '/') c = '+';
  }
  cred.Status = statusEnabled;

  VORERERO_TRY(auto exp, expToInt64(claims));
  // An explicit 0, "0" or a fraction such as 0.5 ends here as well; the claims are then dropped
  // and nothing is signed.
  if (exp == 0) {
    cred.Expiration = timeSentinel;
    return cred;
  }
  // Replaces any accessKey claim the caller passed, so the token names the pair it belongs to.
  claims["accessKey"] = cred.AccessKey;
  claims["exp"] = exp;  // in the numeric form that token checks read
  cred.Expiration = std::chrono::system_clock::from_time_t(static_cast<time_t>(exp));
  nlohmann::json j = nlohmann::json::object();
  for (auto& [k, v] : claims) j[k] = v;
  VORERERO_TRY(cred.SessionToken, jwt::Sign(j, "HS512", tokenSecret));
  return cred;
}

}  // namespace vorerero::auth
