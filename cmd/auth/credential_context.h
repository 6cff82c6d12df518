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
  // Set when the look-up failed: whether the key exists is not known.
  Error failure;
};
// The key's id and secret from the IAM service, every other field empty.
// An inactive key is not found: it authenticates nothing. Runs under ctx
// (the request's: a client's hang-up ends it).
iamCredentials GetIamCredentials(const Context& ctx, const std::string& accessKey);

// The reply to a look-up or decision that could not be made: 503
// ServiceUnavailable when the database did not answer (or the IAM service
// has not started), the timed-out reply (as for any wait) when the
// request's own end cut it short, else 500 InternalError; never a refusal,
// which clients take as final. Logs err with ctx's request unless the
// request ended it.
APIErrorCode lookupFailureCode(const Context& ctx, const Error& err);

// The access key's credentials, the owner flag (the key is the one stored
// in the request context), or ErrInvalidAccessKeyID when the IAM tables
// answered that the key is unknown (or inactive); a failed look-up gives
// lookupFailureCode's code.
struct keyCheck {
  auth::Credentials cred;
  bool owner = false;
  APIErrorCode code = ErrNone;
};
keyCheck checkKeyValid(const std::string& accessKey, const http::Request& r);

}  // namespace vorerero::cmd
