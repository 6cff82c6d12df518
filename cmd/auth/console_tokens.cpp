/*
 * Signs login tokens and verifies login and download tokens with a key looked up anew for each
 * token. The JWT parser hands a callback the token; the callback takes the user name from the
 * subject (login) or the issuer (download) and asks the IAM services for that user's login
 * signature, which serves as the HMAC key. Until the parse succeeds, that name is only a claim.
 * Web requests pass from consoleToken through parseJWTWithClaims to their claims, while download
 * links are also compared with the URL they were issued for.
 */
#include "cmd/auth/console_tokens.h"

#include "cmd/auth/iam_services.h"
#include "cmd/auth/text.h"
#include "cmd/errors/api_error_values.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorerero::cmd {

namespace {

// The key is a secret shared by signer and verifier, so only the HMAC algorithms fit; the match is
// exact.
bool isHMAC(const auth::jwt::Token& t) {
  std::string alg = t.Alg();
  return alg == "HS256" || alg == "HS384" || alg == "HS512";
}

// Only the first letter of name counts: "sub" gives the subject, anything else the issuer. The
// algorithm is checked first, so a token such as RS256 never leads to a key look-up.
Result<std::string> claim(const auth::jwt::Token& t, const char* name) {
  if (!isHMAC(t)) return Unexpected(errors::Errorf("unexpected signing method: {}", t.Alg()));
  VORERERO_TRY(auto c, auth::jwt::StandardClaims::FromJSON(t.Claims));
  return std::string(name[0] == 's' ? c.Subject : c.Issuer);
}

// Passes on an extraction error unchanged, but replaces a look-up error with one naming the user.
Result<std::string> signatureOf(Result<std::string> user) {
  if (!user) return Unexpected(user.error());
  auto sig = GetUserLoginSignature(*user);
  if (!sig) return Unexpected(errors::Errorf("unable to retrieve signature for user {}", *user));
  return sig;
}

}  // namespace

Result<std::string> GetUserLoginSignature(const std::string& userName) {
  return globalIAMServices().userLoginSignature(userName);
}

Result<std::string> ExtractTokenSubject(const auth::jwt::Token& token) { return claim(token, "sub"); }
Result<std::string> ExtractTokenIssuer(const auth::jwt::Token& token) { return claim(token, "iss"); }

Result<std::string> VorereroIamFuncCallback(const auth::jwt::Token& token) {
  return signatureOf(ExtractTokenSubject(token));
}

Result<std::string> VorereroGetObjectTokenFuncCallback(const auth::jwt::Token& token) {
  return signatureOf(ExtractTokenIssuer(token));
}

Result<std::string> AuthenticateVorereroJWT(const Context& ctx, LoginProfile& profile, const std::string& password,
                                            std::chrono::seconds lifetime) {
  // A wrong password returns here, before anything is signed. The hash must equal what
  // GetUserLoginSignature gives later, or the token will not verify.
  VORERERO_TRY(auto hash, profile.VerifyLogin(ctx, password));
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auth::jwt::StandardClaims c{.ExpiresAt = now + lifetime.count(), .IssuedAt = now, .Subject = profile.UserName()};
  return auth::jwt::Sign(c.ToJSON(), "HS512", hash);
}

Result<auth::jwt::Token> parseJWTWithClaims(std::string_view tokenText) {
  // Carries the callback's error past the parser, so that a user without a signature can be told
  // from a bad signature.
  Error keyErr;
  auto t = auth::jwt::Parse(tokenText,
                            [&](const auth::jwt::Token& tok) {
                              auto k = VorereroIamFuncCallback(tok);
                              if (!k) keyErr = k.error();
                              return k;
                            },
                            {.checkTimes = false});
  if (t) return t;
  if (keyErr) return Unexpected(keyErr);
  return Unexpected(errAuthenticationFailed);
}

std::string consoleToken(const http::Request& r) {
  std::string a = http::HeaderGet(r.Header, "Authorization");
  if (a.size() >= 7 && authtext::lower(std::string_view(a).substr(0, 7)) == "bearer ") return a.substr(7);
  return a;
}

Result<auth::jwt::StandardClaims> webRequestAuthenticate(const http::Request& r) {
  std::string token = consoleToken(r);
  if (token.empty()) return Unexpected(errTokenMissing);
  VORERERO_TRY(auto t, parseJWTWithClaims(token));
  auto claims = auth::jwt::StandardClaims::FromJSON(t.Claims);
  if (!claims) return Unexpected(errAuthenticationFailed);
  return claims;
}

bool webTokenCheck(const http::Request& r) { return webRequestAuthenticate(r).has_value(); }

std::string requestURI(const http::Request& r) {
  std::string uri = r.URL.RawPath.empty() ? s3client::s3utils::EncodePath(r.URL.Path) : r.URL.RawPath;
  if (!r.URL.RawQuery.empty()) uri += "?" + r.URL.RawQuery;
  return uri;
}

Error ValidateTokenURLPathWithRequest(std::string_view tokenText, const http::Request& r) {
  VORERERO_TRY(auto t, auth::jwt::Parse(tokenText, VorereroGetObjectTokenFuncCallback));
  VORERERO_TRY(auto claims, auth::jwt::StandardClaims::FromJSON(t.Claims));
  std::string expected = claims.Audience;
  // An audience "host/k" becomes "host/k?token=...", and "host/k?v=1" becomes
  // "host/k?v=1&token=...".
  expected += expected.find('?') == std::string::npos ? "?" : "&";
  expected += "token=";
  expected += tokenText;
  // Compares whole strings, so another host, an added parameter or a different parameter order
  // fails.
  if (r.Host + requestURI(r) != expected) return errAuthenticationFailed;
  return {};
}

Result<std::string> GetIssuerFromToken(std::string_view tokenText) {
  VORERERO_TRY(auto t, auth::jwt::Parse(tokenText, VorereroGetObjectTokenFuncCallback));
  return ExtractTokenIssuer(t);
}

}  // namespace vorerero::cmd
