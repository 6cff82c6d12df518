/*
 * Authenticates requests ahead of the next handler, in two http::Handler wrappers. setAuthHandler
 * sorts requests by authentication type and itself checks just console tokens.
 * setVorereroAuthHandler goes further: it takes the access key from the request, checks its form,
 * resolves it to a credential through the configuration facade or the IAM look-up, runs
 * checkRequestAuthType, then looks up the region the request was signed for. The credential
 * travels on in the request context under authContextKey. The helpers report failure as an
 * APIErrorCode in their result, and ErrNone means go on.
 */
#include "cmd/auth/auth_handler.h"

#include <fmt/format.h>

#include "cmd/auth/auth_type.h"
#include "cmd/auth/authorization.h"
#include "cmd/auth/console_tokens.h"
#include "cmd/auth/credential_context.h"
#include "cmd/auth/iam_services.h"
#include "cmd/auth/signature_v4_parser.h"
#include "cmd/auth/text.h"
#include "cmd/bridge/global_bridge.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/service_unavailable.h"
#include "cmd/logger/logger.h"
#include "cmd/request_checks.h"
#include "cmd/request_paths.h"
#include "cmd/response/api_response.h"
#include "pkg/base/unavailable.h"

namespace vorerero::cmd {

namespace {

// Replies under a background context, so a cancelled request context does not reach
// writeErrorResponse.
void answer(http::ResponseWriter& w, const http::Request& r, APIErrorCode code) {
  writeErrorResponse(Context::Background(), w, getAPIError(code), r.URL, guessIsBrowserReq(&r));
}

// A bare status with no S3 error body, used where a console token is refused.
void unauthorized(http::ResponseWriter& w) { w.WriteHeader(401); }

// The console's RPC route: each method checks its caller itself and
// answers a token that does not verify (or a header that is none) as a
// JSON-RPC error of its frame, and some methods need no token at all.
bool isConsoleRPC(const http::Request& r) { return r.Method == "POST" && r.URL.Path == "/vorerero/webrpc"; }

// The region reply: AuthorizationHeaderMalformed naming the default
// region, or InternalError when the region lookup failed.
void writeRegionReply(http::ResponseWriter& w, const http::Request& r, const Context& ctx, const std::string& region,
                      bool lookupFailed) {
  APIError err = getAPIError(lookupFailed ? ErrInternalError : ErrAuthorizationHeaderMalformed);
  APIErrorResponse resp =
      getAPIErrorResponse(Context::Background(), err, r.URL.Path, http::HeaderGet(w.Headers(), "x-amz-request-id"),
                          http::HeaderGet(w.Headers(), "x-vorerero-deployment-id"));
  // The detailed text is for a region that was looked up and not found. With "eu-1" refused and a
  // default named "us-1", the message expects 'us-1' and Region carries it; without a bridge or a
  // default, the message names just the wrong region.
  if (!lookupFailed) {
    auto b = bridge::globalBridge();
    auto def = b ? b->DefaultVirtualRegion(ctx) : Result<conf::VirtualRegion>(Unexpected(errors::New("no bridge")));
    if (def) {
      resp.Message = fmt::format("The authorization header is malformed; the region '{}' is wrong; expecting '{}'",
                                 region, def->Name);
      resp.Region = def->Name;
    } else {
      resp.Message = fmt::format("The authorization header is malformed; the region '{}' is wrong", region);
    }
  }
  writeResponse(w, err.HTTPStatusCode, encodeResponse(resp), mimeXML);
}

}  // namespace

// Both length bounds are inclusive: a 16-character key passes, one of 15 fails, and so does an
// empty one. A '-' or '/' anywhere also refuses the key.
bool validAccessKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

requestKey getPresignedV4RequestCred(const http::Request& r) {
  std::string cred = http::ValuesGet(r.URL.Query(), "X-Amz-Credential");
  // "KEY/rest" gives "KEY". Without a slash, find returns npos and the whole value is taken, which
  // leaves validAccessKey to judge it.
  return {.accessKey = cred.substr(0, cred.find('/'))};
}

requestKey getPresignedV2RequestCred(const http::Request& r) {
  std::string key = http::ValuesGet(r.URL.Query(), "AWSAccessKeyId");
  if (key.empty()) return {.code = ErrInvalidQueryParams};
  return {.accessKey = key};
}

requestKey getSignedV4RequestCred(const http::Request& r) {
  auto sv = parseSignV4(http::HeaderGet(r.Header, "Authorization"), "", IsIamRequest(r) ? "iam" : "s3");
  if (sv.code != ErrNone) return {.code = sv.code};
  return {.accessKey = sv.value.Credential.accessKey};
}

requestKey getSignedV2RequestCred(const http::Request& r) {
  std::string header = http::HeaderGet(r.Header, "Authorization");
  // The header must split into exactly two parts at the space, and the second into exactly two at
  // the colon: "AWS KEY:sig" gives "KEY", while a second colon ends as ErrMissingFields.
  auto parts = authtext::split(header, ' ');
  if (parts.size() != 2) return {.code = ErrMissingFields};
  auto kv = authtext::split(authtext::trimSpace(parts[1]), ':');
  if (kv.size() != 2) return {.code = ErrMissingFields};
  return {.accessKey = std::string(kv[0])};
}

// Asks the facade first. A key it knows must also be found by the IAM look-up, yet the secret
// returned is the facade's. A key it does not know may still come from IAM alone. A failed look-up
// gives lookupFailureCode rather than ErrInvalidAccessKeyID, so that an outage is not reported as
// a wrong key.
mappedCredential mapCredential(const Context& ctx, const std::string& accessKey) {
  Error bridgeErr = errors::New("configuration facade not installed");
  if (auto b = bridge::globalBridge()) {
    auto c = b->GetCredential(accessKey);
    if (c) {
      // The facade answers for inactive keys too; they authenticate nothing.
      auto iam = GetIamCredentials(ctx, accessKey);
      if (iam.failure) return {.code = lookupFailureCode(ctx, iam.failure)};
      if (!iam.found) return {.code = ErrInvalidAccessKeyID};
      return {.cred = {.AccessKey = c->Creds.AccessKey, .SecretKey = c->Creds.SecretKey}};
    }
    bridgeErr = c.error();
    // The database did not answer: a second look-up would wait as long.
    if (errors::Is(bridgeErr, ErrUnavailable)) return {.code = lookupFailureCode(ctx, bridgeErr)};
  }
  auto iam = GetIamCredentials(ctx, accessKey);
  if (iam.found) return {.cred = std::move(iam.creds)};
  // Whether the key exists is not known: no "invalid key" for it.
  if (iam.failure) return {.code = lookupFailureCode(ctx, iam.failure)};
  // Reached when neither source has the key; the log keeps the facade's reason, or that no facade
  // is installed.
  logger::LogIf(ctx, bridgeErr);
  return {.code = ErrInvalidAccessKeyID};
}

mappedCredential getBridgeCredential(const Context& ctx, const http::Request& r) {
  requestKey key;
  switch (getRequestAuthType(r)) {
    case authTypePresigned:
      key = getPresignedV4RequestCred(r);
      break;
    case authTypePresignedV2:
      key = getPresignedV2RequestCred(r);
      break;
    case authTypePostPolicy:
      key.code = ErrMethodNotAllowed;
      break;
    case authTypeStreamingSigned:
    case authTypeSigned:
      key = getSignedV4RequestCred(r);
      break;
    case authTypeSignedV2:
      key = getSignedV2RequestCred(r);
      break;
    default:
      key.code = ErrAccessDenied;
      break;
  }
  if (key.code != ErrNone) {
    // The log entry is the same for each refusal here; the specific code goes back to the caller.
    logger::LogIf(ctx, errSignatureMismatch);
    return {.code = key.code};
  }
  // Malformed keys stop here, before any look-up is spent on them.
  if (!validAccessKey(key.accessKey)) return {.code = ErrAccessDenied};
  return mapCredential(ctx, key.accessKey);
}

// True when the signing region must exist. Requests without a bucket, those under "vorerero", GET
// with a location query and each PUT are exempt; a DELETE of an object is checked.
bool doesRequestRequireRegionValidation(const http::Request& r) {
  auto bo = urlPath2BucketObjectName(r.URL.Path);
  if (bo.bucket.empty() || bo.bucket == "vorerero") return false;
  if (r.Method == "GET" && http::ValuesHas(r.URL.Query(), "location")) return false;
  return r.Method != "PUT";
}

signingRegion getRegionFromRequestSignature(const http::Request& r) {
  std::string header = http::HeaderGet(r.Header, "Authorization");
  if (std::string_view(header).starts_with(signV4Algorithm)) {
    auto sv = parseSignV4(header, "", "s3");
    if (sv.code != ErrNone) return {.code = sv.code};
    return {.region = sv.value.Credential.scope.region};
  }
  auto q = r.URL.Query();
  if (q.contains("X-Amz-Credential")) {
    auto pv = parsePreSignV4(q, "", "s3");
    if (pv.code != ErrNone) return {.code = pv.code};
    return {.region = pv.value.Credential.scope.region};
  }
  // Neither a V4 header nor a presigned V4 query: the region stays empty with no error, and the
  // caller then skips the region look-up.
  return {};
}

http::Handler setVorereroAuthHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const authType t = getRequestAuthType(r);
    // Anonymous requests have no key to map, so they go on without a credential in the context.
    if (t == authTypeAnonymous) return next(w, r);
    if ((t == authTypeJWT || t == authTypeUnknown) && isConsoleRPC(r)) return next(w, r);
    if (t == authTypeJWT) {
      auto token = auth::jwt::Parse(consoleToken(r), VorereroIamFuncCallback);
      if (!token) {
        logger::LogIf(r.Ctx, token.error());
        return unauthorized(w);
      }
      return next(w, r);
    }
    // Every check of this request below and in its handler reads the key once.
    r.Ctx = withAccessKeyMemo(r.Ctx);
    auto mapped = getBridgeCredential(r.Ctx, r);
    if (mapped.code != ErrNone) {
      // The IAM query API refuses a key itself, in its own reply and after
      // its length checks; only a look-up that could not be made ends here.
      const bool outage = mapped.code == ErrServiceUnavailable || mapped.code == ErrInternalError;
      // The handler gets r itself here, with no credential stored under authContextKey.
      if (IsIamRequest(r) && !outage) return next(w, r);
      return answer(w, r, mapped.code);
    }

    // The credential goes into a copy's context, and the copy is what next receives; r keeps its
    // own context.
    http::Request req = r;
    req.Ctx = Context::WithValue(r.Ctx, authContextKey, mapped.cred);
    if (!IsIamRequest(req)) {
      if (auto code = checkRequestAuthType(req.Ctx, req, authenticateOnlyAction, "", ""); code != ErrNone) {
        return answer(w, req, code);
      }
    }
    if (doesRequestRequireRegionValidation(req)) {
      auto region = getRegionFromRequestSignature(req);
      if (region.code != ErrNone) return answer(w, req, region.code);
      if (!region.region.empty()) {
        auto b = bridge::globalBridge();
        auto exists = b ? b->VirtualRegionByNameExists(req.Ctx, region.region)
                        : Result<bool>(Unexpected(errors::New("configuration facade not installed")));
        // A failed look-up and an unknown region both end here; the last argument tells them
        // apart, giving InternalError for the first and AuthorizationHeaderMalformed for the
        // second.
        if (!exists || !*exists) return writeRegionReply(w, req, req.Ctx, region.region, !exists);
      }
    }
    next(w, req);
  };
}

http::Handler setAuthHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const authType t = getRequestAuthType(r);
    if (isSupportedS3AuthType(t)) return next(w, r);
    if ((t == authTypeJWT || t == authTypeUnknown) && isConsoleRPC(r)) return next(w, r);
    if (t == authTypeJWT) {
      if (!webRequestAuthenticate(r)) return unauthorized(w);
      return next(w, r);
    }
    if (t == authTypeQueryAction) return next(w, r);
    // Reached by types that no branch above accepts, including authTypeUnknown outside the
    // console's RPC route unless isSupportedS3AuthType takes it.
    answer(w, r, ErrSignatureVersionNotSupported);
  };
}

}  // namespace vorerero::cmd
