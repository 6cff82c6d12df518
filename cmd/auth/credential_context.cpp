#include "cmd/auth/credential_context.h"

#include "cmd/auth/iam_services.h"
#include "cmd/errors/api_errors.h"

namespace vorerero::cmd {

auth::Credentials GetCredentialFromContext(const http::Request& r) {
  const auth::Credentials* c = r.Ctx.Value(authContextKey);
  return c ? *c : auth::Credentials{};
}

iamCredentials GetIamCredentials(const std::string& accessKey) {
  auto u = globalIAMServices().getAccessKeyUser(accessKey);
  if (!u || !u->Active) return {};
  return {.creds = {.AccessKey = u->AccessKeyID, .SecretKey = u->SecretAccessKey}, .found = true};
}

keyCheck checkKeyValid(const std::string& accessKey, const http::Request& r) {
  // An empty key would match the empty credential of a request the
  // mapping middleware did not see, and sign with an empty secret.
  if (accessKey.empty()) return {.code = ErrInvalidAccessKeyID};
  auth::Credentials server = GetVorereroCredential(r);
  if (accessKey == server.AccessKey) return {.cred = std::move(server), .owner = true};
  auto iam = GetIamCredentials(accessKey);
  if (!iam.found) return {.code = ErrInvalidAccessKeyID};
  return {.cred = std::move(iam.creds)};
}

}  // namespace vorerero::cmd
