#include "cmd/auth/signature_v4.h"

#include "cmd/auth/auth_type.h"
#include "cmd/auth/signature_v4_parser.h"
#include "cmd/auth/signature_v4_utils.h"
#include "cmd/auth/text.h"
#include "pkg/base/digest.h"

namespace vorerero::cmd {

namespace {

std::string firstQuery(const http::Values& q, const char* key) { return http::ValuesGet(q, key); }

}  // namespace

bool compareSignatureV4(std::string_view a, std::string_view b) { return digest::ConstantTimeEqual(a, b); }

APIErrorCode isReqAuthenticated(const Context&, http::Request& r, std::string_view region, std::string_view service) {
  return reqSignatureV4Verify(r, region, service);
}

APIErrorCode reqSignatureV4Verify(http::Request& r, std::string_view region, std::string_view service) {
  std::string sha256sum = getContentSha256Cksum(r, service);
  if (isRequestSignatureV4(r)) return doesSignatureMatch(sha256sum, r, region, service);
  if (isRequestPresignedSignatureV4(r)) return doesPresignedSignatureMatch(sha256sum, r, region, service);
  return ErrAccessDenied;
}

APIErrorCode doesSignatureMatch(std::string_view hashedPayload, const http::Request& r, std::string_view region,
                                std::string_view service) {
  auto sv = parseSignV4(http::HeaderGet(r.Header, "Authorization"), region, service);
  if (sv.code != ErrNone) return sv.code;
  auto extracted = extractSignedHeaders(sv.value.SignedHeaders, r);
  if (extracted.code != ErrNone) return extracted.code;
  auto key = checkKeyValid(sv.value.Credential.accessKey, r);
  if (key.code != ErrNone) return key.code;

  std::string date = http::HeaderGet(r.Header, "X-Amz-Date");
  if (date.empty()) date = http::HeaderGet(r.Header, "Date");
  if (date.empty()) return ErrMissingDateHeader;
  auto t = parseISO8601(date);
  if (!t) return ErrMalformedDate;

  const auto& scope = sv.value.Credential.scope;
  std::string canonical =
      getCanonicalRequest(extracted.headers, hashedPayload, encodeQueryValues(r.URL.Query()), r.URL.Path, r.Method);
  std::string stringToSign = getStringToSign(canonical, *t, sv.value.Credential.getScope());
  std::string signingKey = getSigningKey(key.cred.SecretKey, scope.date, scope.region, service);
  if (!compareSignatureV4(getSignature(signingKey, stringToSign), sv.value.Signature)) {
    return ErrSignatureDoesNotMatch;
  }
  return ErrNone;
}

APIErrorCode doesPresignedSignatureMatch(std::string_view hashedPayload, const http::Request& r,
                                         std::string_view region, std::string_view service, timePoint now) {
  const http::Values query = r.URL.Query();
  auto pv = parsePreSignV4(query, region, service);
  if (pv.code != ErrNone) return pv.code;
  auto key = checkKeyValid(pv.value.Credential.accessKey, r);
  if (key.code != ErrNone) return key.code;
  auto extracted = extractSignedHeaders(pv.value.SignedHeaders, r);
  if (extracted.code != ErrNone) return extracted.code;

  if (now == timePoint{}) now = std::chrono::system_clock::now();
  if (pv.value.Date > now + globalMaxSkewTime) return ErrRequestNotReadyYet;
  if (now - pv.value.Date > pv.value.Expires) return ErrExpiredPresignRequest;

  // The parsed values must read back as sent.
  http::Values expected;
  auto set = [&](const char* k, std::string v) { expected[k] = {std::move(v)}; };
  set("X-Amz-Date", formatISO8601(pv.value.Date));
  set("X-Amz-Expires", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pv.value.Expires).count()));
  set("X-Amz-SignedHeaders", getSignedHeaders(extracted.headers));
  set("X-Amz-Credential", key.cred.AccessKey + "/" + pv.value.Credential.getScope());
  for (const char* k : {"X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Credential"}) {
    if (firstQuery(query, k) != firstQuery(expected, k)) return ErrSignatureDoesNotMatch;
  }
  if (auto sent = firstQuery(query, "X-Amz-Content-Sha256"); !sent.empty() && sent != hashedPayload) {
    return ErrContentSHA256Mismatch;
  }

  // Every parameter but the signature is signed, as sent: one the signer
  // did not add fails the signature rather than riding along unchecked.
  http::Values signedQuery = query;
  signedQuery.erase("X-Amz-Signature");

  const auto& scope = pv.value.Credential.scope;
  std::string canonical =
      getCanonicalRequest(extracted.headers, hashedPayload, encodeQueryValues(signedQuery), r.URL.Path, r.Method);
  std::string stringToSign = getStringToSign(canonical, pv.value.Date, pv.value.Credential.getScope());
  std::string signingKey = getSigningKey(key.cred.SecretKey, scope.date, scope.region, service);
  if (!compareSignatureV4(getSignature(signingKey, stringToSign), firstQuery(query, "X-Amz-Signature"))) {
    return ErrSignatureDoesNotMatch;
  }
  return ErrNone;
}

keyCheck getReqAccessKeyV4(const http::Request& r, std::string_view region, std::string_view service) {
  std::string credential;
  std::string auth = http::HeaderGet(r.Header, "Authorization");
  if (std::string_view(auth).starts_with(signV4Algorithm)) {
    auto fields = authtext::split(authtext::trimSpace(std::string_view(auth).substr(signV4Algorithm.size())), ',');
    if (fields.size() != 3) return {.code = ErrMissingFields};
    credential = std::string(fields[0]);
  } else {
    credential = "Credential=" + http::ValuesGet(r.URL.Query(), "X-Amz-Credential");
  }
  auto cred = parseCredentialHeader(credential, region, service);
  if (cred.code != ErrNone) return {.code = cred.code};
  return checkKeyValid(cred.value.accessKey, r);
}

}  // namespace vorerero::cmd
