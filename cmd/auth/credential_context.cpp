#include "cmd/auth/credential_context.h"

#include "cmd/auth/iam_services.h"
#include "cmd/errors/api_errors.h"
#include "cmd/errors/service_unavailable.h"
#include "cmd/logger/logger.h"
#include "pkg/base/context.h"
#include "pkg/base/unavailable.h"
#include "pkg/iamsys/errors.h"

namespace vorerero::cmd {

auth::Credentials GetCredentialFromContext(const http::Request& r) {
  const auth::Credentials* c = r.Ctx.Value(authContextKey);
  return c ? *c : auth::Credentials{};
}

iamCredentials GetIamCredentials(const Context& ctx, const std::string& accessKey) {
  auto u = lookUpAccessKey(ctx, accessKey);
  if (!u) {
    if (u.error() == errNoSuchAccessKey) return {};
    return {.failure = u.error()};
  }
  if (!u->Active) return {};
  return {.creds = {.AccessKey = u->AccessKeyID, .SecretKey = u->SecretAccessKey}, .found = true};
}

APIErrorCode lookupFailureCode(const Context& ctx, const Error& err) {
  // A look-up the request's own end cut short (the client hung up, its
  // deadline passed) is neither an outage nor a fault, and answers as every
  // other wait that the request's end cuts does.
  if (errors::Is(err, ErrCanceled) || errors::Is(err, ErrDeadlineExceeded)) return ErrOperationTimedOut;
  logger::LogIf(ctx, err);
  if (errors::Is(err, ErrUnavailable)) return ErrServiceUnavailable;
  const auto* notStarted = errors::As<iamsys::APIError>(err);
  if (notStarted && notStarted->Code == iamsys::code::kNotStarted) return ErrServiceUnavailable;
  return ErrInternalError;
}

keyCheck checkKeyValid(const std::string& accessKey, const http::Request& r) {
  // An empty key would match the empty credential of a request the
  // mapping middleware did not see, and sign with an empty secret.
  if (accessKey.empty()) return {.code = ErrInvalidAccessKeyID};
  auth::Credentials server = GetVorereroCredential(r);
  if (accessKey == server.AccessKey) return {.cred = std::move(server), .owner = true};
  auto iam = GetIamCredentials(r.Ctx, accessKey);
  if (iam.failure) return {.code = lookupFailureCode(r.Ctx, iam.failure)};
  if (!iam.found) return {.code = ErrInvalidAccessKeyID};
  return {.cred = std::move(iam.creds)};
}

}  // namespace vorerero::cmd
