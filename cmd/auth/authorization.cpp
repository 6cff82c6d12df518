#include "cmd/auth/authorization.h"

#include "cmd/auth/auth_type.h"
#include "cmd/auth/console_tokens.h"
#include "cmd/auth/iam_services.h"
#include "cmd/auth/server_credential.h"
#include "cmd/auth/signature_v2.h"
#include "cmd/auth/signature_v4.h"
#include "cmd/auth/text.h"
#include "cmd/bridge/global_bridge.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_error_values.h"
#include "cmd/errors/service_unavailable.h"
#include "cmd/logger/logger.h"
#include "cmd/server_globals.h"
#include "cmd/xml_decoder.h"
#include "pkg/auth/jwt.h"
#include "pkg/base/digest.h"
#include "pkg/base/utc_time.h"
#include "pkg/conf/errors.h"
#include "pkg/handlers/forwarded.h"
#include "pkg/policy/condition/key.h"

namespace vorerero::cmd {

namespace {

using policy::condition::ConditionValues;

// The facts the server fills itself, and "CurrentTime", under which
// policies read aws:CurrentTime: no request may supply that one either.
constexpr std::string_view fixedKeys[] = {
    "CurrenTime", "CurrentTime", "EpochTime", "principaltype", "SecureTransport", "SourceIp",
    "UserAgent",  "Referer",     "userid",    "username",      "versionid",       "LocationConstraint",
};

// A query key that would add to a fact the server fills, or stand in for
// one through the header form under which policies also look for Referer
// and UserAgent.
bool queryNamesFixedKey(std::string_view key) {
  for (auto f : fixedKeys) {
    if (key == f) return true;
  }
  std::string canonical = http::CanonicalHeaderKey(key);
  return canonical == http::CanonicalHeaderKey("Referer") || canonical == http::CanonicalHeaderKey("UserAgent");
}

// A query key under which a header's fact would be looked up (the x-amz-
// condition keys): handlers read only the header, so the decision must not
// see a second value beside it.
bool queryNamesHeaderFact(std::string_view key) {
  const std::string canonical = http::CanonicalHeaderKey(key);
  for (std::string_view k : policy::condition::SupportedKeys) {
    if (k.starts_with("s3:x-amz-") && canonical == http::CanonicalHeaderKey(k.substr(k.find(':') + 1))) return true;
  }
  return false;
}

// Headers are filed under their canonical name: any spelling of a fact's
// name is left out.
bool headerNamesFixedKey(std::string_view canonical) {
  for (auto f : fixedKeys) {
    if (canonical == http::CanonicalHeaderKey(f)) return true;
  }
  return false;
}

// The owner of an access key, as policies name users.
std::string userNameOfKey(const Context& ctx, const std::string& accessKey) {
  if (accessKey.empty()) return {};
  auto u = lookUpAccessKey(ctx, accessKey);
  return u ? u->UserName : std::string();
}

// A decision's verdict as a reply: a refusal only when the decision was
// made; one that could not be made refuses too, but answers as an outage.
APIErrorCode verdict(const Context& ctx, const Result<bool>& allowed) {
  if (!allowed) return lookupFailureCode(ctx, allowed.error());
  return *allowed ? ErrNone : ErrAccessDenied;
}

// A presigned or V4-signed request's credentials.
keyCheck verifyV4(const Context& ctx, http::Request& r, std::string_view region, std::string_view service) {
  if (auto code = isReqAuthenticated(ctx, r, region, service); code != ErrNone) return {.code = code};
  return getReqAccessKeyV4(r, region, service);
}

keyCheck verifyV2(http::Request& r) {
  if (auto code = isReqAuthenticatedV2(r); code != ErrNone) return {.code = code};
  return getReqAccessKeyV2(r);
}

// Reads at most maxLocationConstraintSize bytes of the body and puts them
// back; the location constraint they name. An anonymous caller's body is
// refused past its small cap, declared or read (a chunked one declares
// nothing), before the rest of it is waited for.
LocationConstraint bucketCreationLocation(const Context& ctx, http::Request& r, authType t) {
  if (APIErrorCode code = checkAnonymousBodyBeforeDecision(t, r.ContentLength); code != ErrNone) {
    return {.errCode = code};
  }
  const size_t limit = t == authTypeAnonymous ? static_cast<size_t>(maxAnonymousBodyBeforeDecision) + 1
                                              : static_cast<size_t>(maxLocationConstraintSize);
  std::string body;
  if (r.Body) {
    char buf[32 * 1024];
    while (body.size() < limit) {
      size_t want = std::min(sizeof buf, limit - body.size());
      auto n = r.Body->Read(std::span<char>(buf, want));
      if (!n) {
        logger::LogIf(ctx, n.error());
        return {.errCode = ErrMalformedXML};
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  if (APIErrorCode code = checkAnonymousBodyBeforeDecision(t, static_cast<int64_t>(body.size())); code != ErrNone) {
    return {.errCode = code};
  }
  r.Body = std::make_shared<io::StringReader>(body);
  LocationConstraint lc = parseLocationConstraint(r);
  r.Body = std::make_shared<io::StringReader>(std::move(body));
  if (lc.errCode != ErrNone || !lc.location.empty()) return lc;
  auto b = bridge::globalBridge();
  if (!b) return lc;
  auto region = b->DefaultVirtualRegion(ctx);
  if (region) {
    lc.location = region->Name;
  } else if (!errors::Is(region.error(), conf::ErrDefaultVirtualRegionNotFound)) {
    lc.errCode = ErrInternalError;
  }
  return lc;
}

}  // namespace

ConditionValues getConditionValues(const http::Request& r, const std::string& locationConstraint,
                                   const std::string& userName) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  ConditionValues v = {
      {"CurrenTime", {RFC3339UTC(secs)}},
      {"EpochTime", {std::to_string(secs.time_since_epoch().count())}},
      {"principaltype", {userName.empty() ? "Anonymous" : "User"}},
      {"SecureTransport", {r.TLS ? "true" : "false"}},
      {"SourceIp", {handlers::GetSourceIP(r)}},
      {"UserAgent", {http::HeaderGet(r.Header, "User-Agent")}},
      {"Referer", {http::HeaderGet(r.Header, "Referer")}},
      {"userid", {userName}},
      {"username", {userName}},
  };
  const http::Values query = r.URL.Query();
  if (std::string vid = http::ValuesGet(query, "versionId"); !vid.empty()) v["versionid"] = {vid};
  for (const auto& [name, values] : r.Header) {
    std::string key = http::CanonicalHeaderKey(name);
    if (headerNamesFixedKey(key)) continue;
    auto& dst = v[key];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  for (const auto& [key, values] : query) {
    if (queryNamesFixedKey(key) || queryNamesHeaderFact(key)) continue;
    auto& dst = v[key];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  if (!locationConstraint.empty()) v["LocationConstraint"] = {locationConstraint};
  return v;
}

std::string getSessionToken(const http::Request& r) {
  std::string token = http::HeaderGet(r.Header, "X-Amz-Security-Token");
  if (!token.empty()) return token;
  return http::ValuesGet(r.URL.Query(), "X-Amz-Security-Token");
}

Result<tokenClaims> getClaimsFromToken(const http::Request& r) {
  std::string token = getSessionToken(r);
  if (token.empty()) return tokenClaims{};
  auto t = auth::jwt::Parse(token, [&](const auth::jwt::Token& tok) -> Result<std::string> {
    if (tok.Alg() != "HS256" && tok.Alg() != "HS512") return Unexpected(auth::jwt::ErrTokenUnverifiable);
    return globalServerCredential().SecretKey;
  });
  if (!t) {
    if (t.error() == auth::jwt::ErrSignatureInvalid) return Unexpected(errAuthenticationFailed);
    return Unexpected(t.error());
  }
  auto ak = t->Claims.find("accessKey");
  if (ak == t->Claims.end() || !ak->is_string()) return Unexpected(errUnknownAccessKeyID);
  tokenClaims out;
  for (auto& [k, val] : t->Claims.items()) out[k] = policy::Json::parse(val.dump());
  return out;
}

claimsCheck checkClaimsFromToken(const http::Request& r, const auth::Credentials& cred) {
  std::string token = getSessionToken(r);
  if (!token.empty() && cred.AccessKey.empty()) return {.code = ErrNoAccessKey};
  if (!digest::ConstantTimeEqual(token, cred.SessionToken)) return {.code = ErrInvalidToken};
  auto claims = getClaimsFromToken(r);
  if (!claims) return {.code = toAPIErrorCode(Context::Background(), claims.error())};
  return {.claims = std::move(*claims)};
}

APIErrorCode checkAnonymousBodyBeforeDecision(AuthType t, int64_t length) {
  return t == authTypeAnonymous && length > maxAnonymousBodyBeforeDecision ? ErrEntityTooLarge : ErrNone;
}

APIErrorCode checkPayloadMode(const http::Request& r) {
  std::string mode = http::HeaderGet(r.Header, "X-Amz-Content-Sha256");
  if (mode.empty()) mode = http::ValuesGet(r.URL.Query(), "X-Amz-Content-Sha256");
  const authType t = getRequestAuthType(r);
  bool streaming = false;
  switch (getChunkedForm(r)) {
    case chunkedForm::signedChunks:
    case chunkedForm::signedChunksTrailer:
      streaming = t == authTypeStreamingSigned;
      break;
    case chunkedForm::unsignedChunksTrailer:
      // Its chunks carry no signature: only a header signature (or none)
      // can stand beside them.
      streaming = t == authTypeSigned || t == authTypeAnonymous;
      break;
    case chunkedForm::none:
      break;
  }
  if (std::string_view(mode).starts_with("STREAMING-") && !streaming) return ErrNotImplemented;
  if (!streaming) {
    for (auto coding : authtext::split(http::HeaderGet(r.Header, "Content-Encoding"), ',')) {
      if (authtext::lower(authtext::trimSpace(coding)) == "aws-chunked") return ErrNotImplemented;
    }
  }
  return ErrNone;
}

APIErrorCode checkRequestAuthType(const Context& ctx, http::Request& r, std::string_view action,
                                  const std::string& bucketName, const std::string& objectName) {
  const authType t = getRequestAuthType(r);
  if (t == authTypeUnknown) return ErrAccessDenied;
  if (auto code = checkPayloadMode(r); code != ErrNone) return code;
  keyCheck key;
  switch (t) {
    case authTypePresigned:
    case authTypeStreamingSigned:
    case authTypeSigned: {
      std::string region = globalServerRegion();
      if (action == "s3:ListAllMyBuckets" || action == "s3:GetBucketLocation") region.clear();
      key = verifyV4(ctx, r, region, "s3");
      break;
    }
    case authTypePresignedV2:
    case authTypeSignedV2:
      key = verifyV2(r);
      break;
    default:
      break;
  }
  if (key.code != ErrNone) return key.code;
  auto claims = checkClaimsFromToken(r, key.cred);
  if (claims.code != ErrNone) return claims.code;
  if (action == authenticateOnlyAction) return t == authTypeAnonymous ? ErrAccessDenied : ErrNone;

  std::string locationConstraint;
  if (action == "s3:CreateBucket") {
    auto lc = bucketCreationLocation(ctx, r, t);
    if (lc.errCode != ErrNone) return lc.errCode;
    locationConstraint = std::move(lc.location);
  }
  if (key.cred.AccessKey.empty()) {
    policy::Args args{.AccountName = "",
                      .Action = std::string(action),
                      .BucketName = bucketName,
                      .ConditionValues = getConditionValues(r, locationConstraint, ""),
                      .IsOwner = false,
                      .ObjectName = objectName};
    return verdict(ctx, globalIAMServices().isS3Allowed(ctx, args));
  }
  iam::policy::Args args;
  args.AccountName = key.cred.AccessKey;
  args.Action = std::string(action);
  args.BucketName = bucketName;
  args.ConditionValues = getConditionValues(r, "", userNameOfKey(ctx, key.cred.AccessKey));
  args.IsOwner = key.owner;
  args.ObjectName = objectName;
  args.Claims = std::move(claims.claims);
  return verdict(ctx, globalIAMServices().isAllowed(ctx, args));
}

iamAuthorization GetIamAuthorizationParameters(const Context& ctx, http::Request& r) {
  keyCheck key;
  switch (getRequestAuthType(r)) {
    case authTypePresigned:
    case authTypeStreamingSigned:
    case authTypeSigned: {
      if (auto code = isReqAuthenticated(ctx, r, globalServerRegion(), "iam"); code != ErrNone) return {.code = code};
      key = getReqAccessKeyV4(r, globalServerRegion(), "iam");
      break;
    }
    case authTypePresignedV2:
    case authTypeSignedV2:
      if (auto code = isReqAuthenticatedV2(r); code != ErrNone) return {.code = code};
      key = getReqAccessKeyV2(r);
      break;
    case authTypeJWT: {
      auto t = parseJWTWithClaims(consoleToken(r));
      if (!t) return {.code = ErrUnauthorizedAccess};
      auto sub = ExtractTokenSubject(*t);
      if (!sub || sub->empty()) return {.code = ErrUnauthorizedAccess};
      std::string ak = GetCredentialFromContext(r).AccessKey;
      return {.params = {.AccessKeyID = ak, .UserName = *sub, .ConditionValues = getConditionValues(r, "", *sub)}};
    }
    default:
      return {.code = ErrAccessDenied};
  }
  if (key.code != ErrNone) {
    // A look-up that failed is no refusal.
    bool outage = key.code == ErrServiceUnavailable || key.code == ErrInternalError;
    return {.code = outage ? key.code : ErrAccessDenied};
  }
  const std::string& ak = key.cred.AccessKey;
  return {.params = {.AccessKeyID = ak, .ConditionValues = getConditionValues(r, "", userNameOfKey(ctx, ak))}};
}

}  // namespace vorerero::cmd
