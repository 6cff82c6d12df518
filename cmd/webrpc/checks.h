// Who is calling the console and whether the call is allowed: the login
// token, its user, the administrator test and the S3 action check.
// Thread safety: any thread; they keep no state.
#pragma once

#include <memory>
#include <string>

#include "cmd/auth/authorization.h"
#include "cmd/errors/api_errors.h"
#include "pkg/auth/jwt.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"
#include "pkg/iamsys/handles.h"
#include "pkg/policy/condition/values.h"

namespace vorerero::cmd::webrpc {

// The request's console login token, verified with its user's login
// signature and its times checked: "no token present in request" without
// one, else the parser's error.
Result<auth::jwt::Token> getValidTokenFromRequest(const http::Request& r);
// The user the verified token names; an error with the IAM code's text.
Result<std::shared_ptr<const iamsys::UserHandle>> GetUserFromToken(const auth::jwt::Token& token);
Result<std::shared_ptr<const iamsys::UserHandle>> getUserFromWebRequest(const http::Request& r);
// Whether the console token's user is an administrator; an error when the
// caller cannot be told (a signed request has no console token).
Result<bool> isRequestFrorAdazi(const http::Request& r);

// Empty when the caller (console token, or a V4 or V2 signature) may do
// action on bucket/object with extra condition values put over its own;
// an empty action asks only for a valid login. Otherwise the APIError row
// to answer: AccessDenied for a failed console token, no credentials or a
// refusal; the signature check's row for a bad signature.
Error isS3ActionAllowed(const Context& ctx, http::Request& r, const std::string& action, const std::string& bucket,
                        const std::string& object, const policy::condition::ConditionValues& extra = {});

// isS3ActionAllowed in two steps, for a method that checks many objects
// with one authentication: the caller (the APIError row on failure), then
// each decision (empty, or the AccessDenied row).
Result<AuthParams> authenticateWebCaller(const Context& ctx, http::Request& r);
Error callerMay(const Context& ctx, const AuthParams& caller, const std::string& action, const std::string& bucket,
                const std::string& object, const policy::condition::ConditionValues& extra = {});

// The caller of an identity method, which leaves every decision to the
// identity store: as authenticateWebCaller, but a console token that does
// not verify is the UnauthorizedAccess row (401).
Result<AuthParams> authenticateIamCaller(const Context& ctx, http::Request& r);

}  // namespace vorerero::cmd::webrpc
