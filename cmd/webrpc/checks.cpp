/*
 * Turns a request into an identified caller, then asks the IAM service whether that caller may
 * perform an action. Console tokens are parsed with a key callback and yield the caller's name
 * from their subject; other requests go through the IAM authorization parameters. Both paths end
 * in the same AuthParams, which callerMay copies into policy arguments, so a decision does not
 * depend on how the caller logged in. The functions share no mutable state, but authentication has
 * to come before callerMay.
 */
#include "cmd/webrpc/checks.h"

#include "cmd/auth/auth_type.h"
#include "cmd/auth/console_tokens.h"
#include "cmd/auth/credential_context.h"
#include "cmd/auth/iam_services.h"
#include "pkg/base/ascii.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::cmd::webrpc {

namespace {

const Error errNoToken = errors::New("no token present in request");

// The scheme matches in any case and its seven characters are cut off: "bearer abc" gives "abc". A
// header without that scheme is returned whole, so a bare token is accepted too.
std::string bearerToken(const http::Request& r) {
  std::string v = http::HeaderGet(r.Header, "Authorization");
  if (v.size() > 6 && ascii::HasPrefixFold(v, "BEARER ")) return v.substr(7);
  return v;
}

}  // namespace

Result<auth::jwt::Token> getValidTokenFromRequest(const http::Request& r) {
  if (http::HeaderGet(r.Header, "Authorization").empty()) return Unexpected(errNoToken);
  return auth::jwt::Parse(bearerToken(r), VorereroIamFuncCallback);
}

Result<std::shared_ptr<const iamsys::UserHandle>> GetUserFromToken(const auth::jwt::Token& token) {
  VORERERO_TRY(auto claims, auth::jwt::StandardClaims::FromJSON(token.Claims));
  auto [user, code] = iamsys::GetUserHandleByName(Context::Background(), claims.Subject);
  if (code != iamsys::code::kNone || !user) return Unexpected(iamsys::CodeMessageError(code));
  return user;
}

Result<std::shared_ptr<const iamsys::UserHandle>> getUserFromWebRequest(const http::Request& r) {
  VORERERO_TRY(auto token, getValidTokenFromRequest(r));
  return GetUserFromToken(token);
}

Result<bool> isRequestFrorAdazi(const http::Request& r) {
  VORERERO_TRY(auto user, getUserFromWebRequest(r));
  return user->IsAdmin();
}

namespace {

// The caller; a console token that does not verify answers badToken's row.
Result<AuthParams> authenticate(const Context& ctx, http::Request& r, APIErrorCode badToken) {
  // The prefix test also sends here a Bearer request that getRequestAuthType classifies
  // differently, so it never reaches the signature path below.
  if (getRequestAuthType(r) == authTypeJWT ||
      ascii::HasPrefixFold(http::HeaderGet(r.Header, "Authorization"), "Bearer ")) {
    // Verified here with its times checked: the S3 layer's parse of a
    // console token leaves them to the handler chain.
    auto token = getValidTokenFromRequest(r);
    // The parser's own error is dropped; the caller sees only the row chosen by badToken.
    if (!token) return Unexpected(Error(getAPIError(badToken)));
    auto sub = ExtractTokenSubject(*token);
    if (!sub || sub->empty()) return Unexpected(Error(getAPIError(badToken)));
    return AuthParams{.AccessKeyID = GetCredentialFromContext(r).AccessKey,
                      .UserName = *sub,
                      .ConditionValues = getConditionValues(r, "", *sub)};
  }
  iamAuthorization auth = GetIamAuthorizationParameters(ctx, r);
  // Only this code is changed, to AccessDenied; other failures keep their own row. badToken plays
  // no part here, so both public wrappers answer alike for requests without a console token.
  if (auth.code == ErrUnauthorizedAccess) return Unexpected(Error(getAPIError(ErrAccessDenied)));
  if (auth.code != ErrNone) return Unexpected(Error(getAPIError(auth.code)));
  return std::move(auth.params);
}

}  // namespace

Result<AuthParams> authenticateWebCaller(const Context& ctx, http::Request& r) {
  return authenticate(ctx, r, ErrAccessDenied);
}

Result<AuthParams> authenticateIamCaller(const Context& ctx, http::Request& r) {
  return authenticate(ctx, r, ErrUnauthorizedAccess);
}

Error callerMay(const Context& ctx, const AuthParams& caller, const std::string& action, const std::string& bucket,
                const std::string& object, const policy::condition::ConditionValues& extra) {
  iam::policy::Args args;
  args.AccountName = caller.AccessKeyID;
  args.Action = action;
  args.BucketName = bucket;
  args.ObjectName = object;
  args.ConditionValues = caller.ConditionValues;
  // Extra values go in last and replace the caller's whole entry under the same key; other keys
  // stay.
  for (const auto& [k, v] : extra) args.ConditionValues[k] = v;
  args.IsOwner = false;
  args.IamArgs = iam::policy::IAMArgs{.UserName = caller.UserName};
  auto allowed = globalIAMServices().isAllowed(ctx, args);
  // An error from the policy evaluation refuses just as a negative decision does.
  if (!allowed || !*allowed) return getAPIError(ErrAccessDenied);
  return {};
}

Error isS3ActionAllowed(const Context& ctx, http::Request& r, const std::string& action, const std::string& bucket,
                        const std::string& object, const policy::condition::ConditionValues& extra) {
  VORERERO_TRY(AuthParams caller, authenticateWebCaller(ctx, r));
  // Comes after authentication, so an empty action still fails on a bad login.
  if (action.empty()) return {};
  return callerMay(ctx, caller, action, bucket, object, extra);
}

}  // namespace vorerero::cmd::webrpc
