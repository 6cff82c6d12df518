// The authorization decision of an S3 request: its signature, its security
// token, the facts its policies see, and the IAM service's verdict.
#pragma once

#include <string>
#include <string_view>

#include "cmd/auth/auth_type.h"
#include "cmd/auth/bucket_access_policy.h"
#include "cmd/auth/credential_context.h"
#include "cmd/errors/api_errors.h"
#include "pkg/base/context.h"
#include "pkg/http/request.h"
#include "pkg/iam/policy/policy.h"
#include "pkg/policy/condition/values.h"

namespace vorerero::cmd {

// Authenticates only.
inline constexpr std::string_view authenticateOnlyAction = "s3:_";
// The body read of a bucket creation.
inline constexpr int64_t maxLocationConstraintSize = int64_t{3} * 1024 * 1024;
// An anonymous caller's body that is read and held before any decision (a
// multi-delete list, a bucket's configuration): over a thousand short keys
// fit, and a crowd of such callers holds little.
inline constexpr int64_t maxAnonymousBodyBeforeDecision = int64_t{64} * 1024;

// ErrEntityTooLarge for an anonymous caller whose body, read before any
// decision, is (or is declared) longer than maxAnonymousBodyBeforeDecision;
// length is the declared or the read length. ErrNone for anyone else.
APIErrorCode checkAnonymousBodyBeforeDecision(AuthType t, int64_t length);

// ErrNone when the caller may perform action on bucket/object; else the
// code to answer. A bucket creation's body is replaced by an in-memory
// copy of its first 3 MiB (of an anonymous caller's, all of it within
// maxAnonymousBodyBeforeDecision).
APIErrorCode checkRequestAuthType(const Context& ctx, http::Request& r, std::string_view action,
                                  const std::string& bucketName, const std::string& objectName);
inline APIErrorCode CheckRequestAuthType(const Context& ctx, http::Request& r, std::string_view action,
                                         const std::string& bucketName, const std::string& objectName) {
  return checkRequestAuthType(ctx, r, action, bucketName, objectName);
}

// The parameters of an IAM query or console identity decision.
struct AuthParams {
  std::string AccessKeyID;
  std::string UserName;
  policy::condition::ConditionValues ConditionValues;
};
struct iamAuthorization {
  AuthParams params;
  APIErrorCode code = ErrNone;
};
iamAuthorization GetIamAuthorizationParameters(const Context& ctx, http::Request& r);

// The facts of the request. Request headers and query keys never add to
// the facts the server fills itself (user, address, transport, times).
policy::condition::ConditionValues getConditionValues(const http::Request& r, const std::string& locationConstraint,
                                                      const std::string& userName);
inline policy::condition::ConditionValues GetConditionValues(const http::Request& r, const std::string& lc,
                                                             const std::string& userName) {
  return getConditionValues(r, lc, userName);
}

using tokenClaims = std::map<std::string, policy::Json>;
struct claimsCheck {
  tokenClaims claims;
  APIErrorCode code = ErrNone;
};
claimsCheck checkClaimsFromToken(const http::Request& r, const auth::Credentials& cred);
Result<tokenClaims> getClaimsFromToken(const http::Request& r);
std::string getSessionToken(const http::Request& r);

// A payload form the chunked reader does not decode (ECDSA chunks, a
// streaming form outside a PUT or under another signature, aws-chunked
// bodies outside the streaming forms) is refused, so that no body is stored
// with its chunk framing.
APIErrorCode checkPayloadMode(const http::Request& r);

}  // namespace vorerero::cmd
