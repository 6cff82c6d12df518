/*
 * Signs and checks compact JSON Web Tokens with HMAC over SHA-2. Signing joins the encoded header
 * and claims with a dot and appends the encoded MAC of that text. Parsing goes the other way:
 * split and decode, pick the hash from the header, ask the caller for the key, compare the MAC,
 * and only then look at the time claims if asked to. Failures found in the token itself come back
 * as the fixed error values defined here, while an error from the key callback is passed on.
 */
#include "pkg/auth/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::auth::jwt {

const Error ErrTokenMalformed = errors::New("token is malformed");
const Error ErrTokenUnverifiable = errors::New("token is unverifiable");
const Error ErrSignatureInvalid = errors::New("signature is invalid");
const Error ErrTokenExpired = errors::New("token is expired");
const Error ErrTokenNotValidYet = errors::New("token is not valid yet");
const Error ErrTokenUsedBeforeIssued = errors::New("token used before issued");

namespace {

// Null for any other name, among them "none" and the empty text that Alg gives for a missing
// header member. Sign and Parse both stop on null, so no token passes without a MAC.
const EVP_MD* hmacOf(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string b64(std::string_view bytes) {
  return encoding::Base64Encode(bytes, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
}

Result<nlohmann::json> jsonPart(std::string_view part) {
  auto raw = encoding::Base64Decode(part, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
  if (!raw) return Unexpected(ErrTokenMalformed);
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw. Arrays and
  // bare values are refused too, because later code looks members up by name.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(ErrTokenMalformed);
  return j;
}

// A numeric time claim, when present; a claim of another type fails.
Result<std::optional<int64_t>> timeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<int64_t>{};
  if (it->is_number_integer()) return std::optional<int64_t>{it->get<int64_t>()};
  if (it->is_number_float()) {
    // Whole seconds; a value outside the 64-bit range (or not finite) would
    // not convert.
    double v = it->get<double>();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The bounds lie just inside the int64_t limits of about 9.22e18.
    if (!(v > -9.2e18 && v < 9.2e18)) return Unexpected(ErrTokenMalformed);
    return std::optional<int64_t>{static_cast<int64_t>(v)};
  }
  return Unexpected(ErrTokenMalformed);
}

// Absent claims are not checked, and the bounds are inclusive: with exp 100 a token passes at
// second 100 and fails at 101, and with nbf 100 it passes from 100 on. A token that breaks several
// rules reports expiry first, then iat, then nbf.
Error checkTimes(const nlohmann::json& claims, std::chrono::system_clock::time_point now) {
  int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  VORERERO_TRY(auto exp, timeClaim(claims, "exp"));
  if (exp && t > *exp) return ErrTokenExpired;
  VORERERO_TRY(auto iat, timeClaim(claims, "iat"));
  if (iat && t < *iat) return ErrTokenUsedBeforeIssued;
  VORERERO_TRY(auto nbf, timeClaim(claims, "nbf"));
  if (nbf && t < *nbf) return ErrTokenNotValidYet;
  return {};
}

}  // namespace

nlohmann::json StandardClaims::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (!Audience.empty()) j["aud"] = Audience;
  if (ExpiresAt != 0) j["exp"] = ExpiresAt;
  if (!Id.empty()) j["jti"] = Id;
  if (IssuedAt != 0) j["iat"] = IssuedAt;
  if (!Issuer.empty()) j["iss"] = Issuer;
  if (NotBefore != 0) j["nbf"] = NotBefore;
  if (!Subject.empty()) j["sub"] = Subject;
  return j;
}

// A null text claim reads as absent, but a null time claim is malformed, since timeClaim takes
// numbers only. An "aud" given as an array is refused as well. Absent times become 0, which ToJSON
// leaves out again.
Result<StandardClaims> StandardClaims::FromJSON(const nlohmann::json& j) {
  StandardClaims c;
  auto text = [&](const char* name, std::string& out) -> Error {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return ErrTokenMalformed;
    out = it->get<std::string>();
    return {};
  };
  auto num = [&](const char* name, int64_t& out) -> Error {
    VORERERO_TRY(auto v, timeClaim(j, name));
    out = v.value_or(0);
    return {};
  };
  VORERERO_RETURN_IF_ERROR(text("aud", c.Audience));
  VORERERO_RETURN_IF_ERROR(num("exp", c.ExpiresAt));
  VORERERO_RETURN_IF_ERROR(text("jti", c.Id));
  VORERERO_RETURN_IF_ERROR(num("iat", c.IssuedAt));
  VORERERO_RETURN_IF_ERROR(text("iss", c.Issuer));
  VORERERO_RETURN_IF_ERROR(num("nbf", c.NotBefore));
  VORERERO_RETURN_IF_ERROR(text("sub", c.Subject));
  return c;
}

std::string Token::Alg() const {
  auto it = Header.find("alg");
  return it != Header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> Sign(const nlohmann::json& claims, std::string_view alg, std::string_view key) {
  const EVP_MD* md = hmacOf(alg);
  if (md == nullptr) return Unexpected(errors::Errorf("signing method {} is not available", alg));
  nlohmann::json header = {{"alg", std::string(alg)}, {"typ", "JWT"}};
  // The MAC covers the encoded text rather than the JSON, so a checker can use the bytes as
  // received and never has to reproduce the same serialisation.
  std::string signing = b64(header.dump()) + "." + b64(claims.dump());
  return signing + "." + b64(mac(md, key, signing));
}

Result<Token> ParseUnverified(std::string_view text) {
  // Exactly two dots are required. For "h.p.s" a is 1 and b is 3, so the claims are the one
  // character from index 2. If there is no first dot, b takes over npos and the test below fails.
  size_t a = text.find('.');
  size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) {
    return Unexpected(ErrTokenMalformed);
  }
  Token t;
  t.Raw = std::string(text);
  VORERERO_TRY(t.Header, jsonPart(text.substr(0, a)));
  VORERERO_TRY(t.Claims, jsonPart(text.substr(a + 1, b - a - 1)));
  return t;
}

Result<Token> Parse(std::string_view text, const Keyfunc& keyFunc, ParseOptions opts) {
  VORERERO_TRY(auto t, ParseUnverified(text));
  const EVP_MD* md = hmacOf(t.Alg());
  if (md == nullptr) return Unexpected(ErrTokenUnverifiable);
  // The callback sees the token before its signature is checked. It may use the header or claims
  // to choose a key, but must not act on them as proven.
  VORERERO_TRY(auto key, keyFunc(t));
  // ParseUnverified has made sure of exactly two dots, so the last one separates the signature
  // from the signed text.
  size_t b = text.rfind('.');
  auto sig = encoding::Base64Decode(text.substr(b + 1), encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
  if (!sig) return Unexpected(ErrTokenMalformed);
  // Comes before the time checks, so an expired or early token is reported as such only when its
  // signature matches.
  if (!digest::ConstantTimeEqual(*sig, mac(md, key, text.substr(0, b)))) return Unexpected(ErrSignatureInvalid);
  if (opts.checkTimes) {
    // A zero opts.now stands for the current time; any other value is used as the moment of the
    // check.
    auto now = opts.now == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : opts.now;
    VORERERO_RETURN_IF_ERROR(checkTimes(t.Claims, now));
  }
  return t;
}

}  // namespace vorerero::auth::jwt
