// The web console's tokens: login tokens (subject = user name) and
// download tokens (issuer = user name, audience = the download URL), JWTs
// signed HS512 with the user's login signature, the stored password hash,
// so that a password change ends every earlier token.
#pragma once

#include <chrono>
#include <string>

#include "pkg/auth/credentials.h"
#include "pkg/auth/jwt.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// What a login checks a password against: the IAM service's login profile.
class LoginProfile {
 public:
  virtual ~LoginProfile() = default;
  // Records the use of the password and gives the stored hash; the
  // comparison's error on a wrong password.
  virtual Result<std::string> VerifyLogin(const Context& ctx, const std::string& password) = 0;
  virtual std::string UserName() const = 0;
};

Result<std::string> AuthenticateVorereroJWT(const Context& ctx, LoginProfile& profile, const std::string& password,
                                            std::chrono::seconds lifetime);
Result<std::string> GetUserLoginSignature(const std::string& userName);

Result<std::string> VorereroIamFuncCallback(const auth::jwt::Token& token);
Result<std::string> VorereroGetObjectTokenFuncCallback(const auth::jwt::Token& token);
Result<std::string> ExtractTokenSubject(const auth::jwt::Token& token);
Result<std::string> ExtractTokenIssuer(const auth::jwt::Token& token);

// Verifies with VorereroIamFuncCallback, time checks off; a key function
// failure comes back as it is, any other failure as errAuthenticationFailed.
Result<auth::jwt::Token> parseJWTWithClaims(std::string_view tokenText);

// The bearer token of a request ("Bearer " in any letter case removed).
std::string consoleToken(const http::Request& r);

Result<auth::jwt::StandardClaims> webRequestAuthenticate(const http::Request& r);
bool webTokenCheck(const http::Request& r);
// The request's host and URI must be the token's audience followed by its
// own "token=" parameter.
Error ValidateTokenURLPathWithRequest(std::string_view tokenText, const http::Request& r);
Result<std::string> GetIssuerFromToken(std::string_view tokenText);

// The request target as the client sent it: path and "?query".
std::string requestURI(const http::Request& r);

}  // namespace vorerero::cmd
