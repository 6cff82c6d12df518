// The caller's credentials as the credential-mapping middleware stores
// them in the request context, and their look-up in the IAM service.
#pragma once

#include "cmd/errors/api_errors.h"
#include "pkg/auth/credentials.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

inline const ContextKey<auth::Credentials> authContextKey;

// What the middleware stored; zero credentials when nothing was.
auth::Credentials GetCredentialFromContext(const http::Request& r);
// The server credential of a request: the stored one.
inline auth::Credentials GetVorereroCredential(const http::Request& r) { return GetCredentialFromContext(r); }

struct iamCredentials {
  auth::Credentials creds;
  bool found = false;
};
// The key's id and secret from the IAM service, every other field empty.
// An inactive key is not found: it authenticates nothing.
iamCredentials GetIamCredentials(const std::string& accessKey);

// The access key's credentials, the owner flag (the key is the one stored
// in the request context), or code 7 when the key is unknown.
struct keyCheck {
  auth::Credentials cred;
  bool owner = false;
  APIErrorCode code = ErrNone;
};
keyCheck checkKeyValid(const std::string& accessKey, const http::Request& r);

}  // namespace vorerero::cmd
