// JSON Web Tokens in compact form, signed with HMAC (HS256, HS384, HS512).
// Enough for the session tokens of S3 requests and the console's tokens;
// no other algorithm is accepted.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::auth::jwt {

// The registered claims ("aud", "exp", "jti", "iat", "iss", "nbf", "sub"),
// each written only when set; times in whole seconds since 1970.
struct StandardClaims {
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;

  nlohmann::json ToJSON() const;
  // Members of the wrong type fail.
  static Result<StandardClaims> FromJSON(const nlohmann::json& j);
};

// A token read from its compact form, before or after verification.
struct Token {
  std::string Raw;
  nlohmann::json Header;
  nlohmann::json Claims;  // always an object
  std::string Alg() const;
};

// Signs claims with HMAC of alg ("HS256", "HS384" or "HS512") under key.
Result<std::string> Sign(const nlohmann::json& claims, std::string_view alg, std::string_view key);

// Chooses the key from the unverified token; its error is the parse's
// error (wrapped in ErrKeyFunc).
using Keyfunc = std::function<Result<std::string>(const Token&)>;

// The failures of Parse, recognised by identity (through wrapping).
extern const Error ErrTokenMalformed;         // "token is malformed"
extern const Error ErrTokenUnverifiable;      // "token is unverifiable"
extern const Error ErrSignatureInvalid;       // "signature is invalid"
extern const Error ErrTokenExpired;           // "token is expired"
extern const Error ErrTokenNotValidYet;       // "token is not valid yet"
extern const Error ErrTokenUsedBeforeIssued;  // "token used before issued"

struct ParseOptions {
  bool checkTimes = true;                       // "exp", "nbf" and "iat", each when present
  std::chrono::system_clock::time_point now{};  // zero: the system clock
};

// Parses and verifies text: three base64url parts, a JSON header naming an
// HMAC algorithm, a JSON object of claims, the signature by the key that
// keyFunc gives. A key function failure is returned wrapped so that the
// caller can reach its own error (Unwrap).
Result<Token> Parse(std::string_view text, const Keyfunc& keyFunc, ParseOptions opts = {});

// The parts of a token without verifying anything (for key functions).
Result<Token> ParseUnverified(std::string_view text);

}  // namespace vorerero::auth::jwt
