#include "cmd/auth/signature_v2.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "cmd/auth/auth_type.h"
#include "cmd/auth/signature_v4_parser.h"
#include "cmd/auth/text.h"
#include "cmd/request_paths.h"
#include "cmd/server_globals.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorerero::cmd {

// The query keys version 2 signers put in the string to sign, in the order
// they sort (the union of what the SDKs and s3cmd sign; a key outside it is
// not signed by any of them, so it cannot be asked of their requests).
const std::vector<std::string_view> signedSubresourcesV2 = {
    "accelerate",
    "acl",
    "analytics",
    "cors",
    "defaultObjectAcl",
    "delete",
    "inventory",
    "lifecycle",
    "location",
    "logging",
    "metrics",
    "notification",
    "object-lock",
    "partNumber",
    "policy",
    "replication",
    "requestPayment",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
    "response-content-language",
    "response-content-type",
    "response-expires",
    "restore",
    "select",
    "select-type",
    "storageClass",
    "tagging",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
};

namespace {

// The raw request target: its path as sent, and the text after the first
// "?".
struct rawTarget {
  std::string path;
  std::string query;
};

rawTarget targetOf(const http::Request& r) {
  return {.path = r.URL.RawPath.empty() ? s3client::s3utils::EncodePath(r.URL.Path) : r.URL.RawPath,
          .query = r.URL.RawQuery};
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Whether sent is the signature of the request over its resource. A bucket's
// own path ("/b") is also taken as signed in the form botocore signs it
// ("/b/"): both name the one bucket.
template <typename SignOver>
bool signatureMatchesResource(std::string_view sent, const std::string& resource, SignOver signOver) {
  if (compareSignatureV2(sent, signOver(resource))) return true;
  const bool bucketOnly = resource.size() > 1 && resource.find('/', 1) == std::string::npos;
  return bucketOnly && compareSignatureV2(sent, signOver(resource + "/"));
}

}  // namespace

Result<std::vector<std::string>> unescapeQueries(std::string_view encodedQuery) {
  std::vector<std::string> out;
  for (auto piece : authtext::split(encodedQuery, '&')) {
    std::string dec;
    if (!http::QueryUnescape(piece, dec)) return Unexpected(errors::New("invalid URL escape"));
    out.push_back(std::move(dec));
  }
  return out;
}

std::string canonicalizedAmzHeadersV2(const http::Header& headers) {
  std::map<std::string, std::string> lines;
  for (const auto& [k, values] : headers) {
    std::string key = authtext::lower(k);
    if (!key.starts_with("x-amz-")) continue;
    std::string& line = lines[key];
    for (const auto& v : values) {
      if (!line.empty()) line += ',';
      line += v;
    }
  }
  std::string out;
  for (const auto& [k, v] : lines) {
    if (!out.empty()) out += '\n';
    out += k + ":" + v;
  }
  return out;
}

std::string canonicalizedResourceV2(std::string_view encodedResource, std::string_view encodedQuery) {
  std::map<std::string, std::string, std::less<>> pairs;
  for (auto piece : authtext::split(encodedQuery, '&')) {
    size_t eq = piece.find('=');
    pairs[std::string(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1));
  }
  std::string canonical;
  for (auto key : signedSubresourcesV2) {
    auto it = pairs.find(key);
    if (it == pairs.end()) continue;
    if (!canonical.empty()) canonical += '&';
    canonical += key;
    if (!it->second.empty()) canonical += "=" + it->second;
  }
  std::string out(encodedResource);
  if (!canonical.empty()) out += "?" + canonical;
  return out;
}

std::string getStringToSignV2(std::string_view method, std::string_view encodedResource, std::string_view encodedQuery,
                              const http::Header& headers, std::string_view expires) {
  std::string date = expires.empty() ? http::HeaderGet(headers, "Date") : std::string(expires);
  std::string out(method);
  out += '\n';
  out += http::HeaderGet(headers, "Content-Md5");
  out += '\n';
  out += http::HeaderGet(headers, "Content-Type");
  out += '\n';
  out += date;
  out += '\n';
  if (std::string amz = canonicalizedAmzHeadersV2(headers); !amz.empty()) out += amz + "\n";
  out += canonicalizedResourceV2(encodedResource, encodedQuery);
  return out;
}

std::string calculateSignatureV2(std::string_view stringToSign, std::string_view secret) {
  return encoding::Base64Encode(digest::HmacSum(digest::Algorithm::kSHA1, secret, stringToSign));
}

std::string signatureV2(const auth::Credentials& cred, std::string_view method, std::string_view encodedResource,
                        std::string_view encodedQuery, const http::Header& headers) {
  return calculateSignatureV2(getStringToSignV2(method, encodedResource, encodedQuery, headers, ""), cred.SecretKey);
}

std::string preSignatureV2(const auth::Credentials& cred, std::string_view method, std::string_view encodedResource,
                           std::string_view encodedQuery, const http::Header& headers, std::string_view expires) {
  return calculateSignatureV2(getStringToSignV2(method, encodedResource, encodedQuery, headers, expires),
                              cred.SecretKey);
}

bool compareSignatureV2(std::string_view sent, std::string_view expected) {
  auto a = encoding::Base64Decode(sent);
  auto b = encoding::Base64Decode(expected);
  if (!a || !b) return false;
  return digest::ConstantTimeEqual(*a, *b);
}

keyCheck getReqAccessKeyV2(const http::Request& r) {
  if (isRequestSignatureV2(r)) {
    std::string header = http::HeaderGet(r.Header, "Authorization");
    auto parts = authtext::split(header, ' ');
    if (parts.size() != 2) return {.code = ErrMissingFields};
    auto kv = authtext::split(authtext::trimSpace(parts[1]), ':');
    if (kv.size() != 2) return {.code = ErrMissingFields};
    std::string key(kv[0]);
    auto check = checkKeyValid(key, r);
    return {.cred = {.AccessKey = key}, .owner = check.owner, .code = check.code};
  }
  auto q = r.URL.Query();
  if (!q.contains("AWSAccessKeyId")) return {.code = ErrMissingFields};
  return checkKeyValid(http::ValuesGet(q, "AWSAccessKeyId"), r);
}

v2AuthHeader validateV2AuthHeader(const http::Request& r) {
  std::string v2Auth = http::HeaderGet(r.Header, "Authorization");
  if (v2Auth.empty()) return {.code = ErrAuthHeaderEmpty};
  if (!v2Auth.starts_with("AWS")) return {.code = ErrSignatureVersionNotSupported};
  auto key = getReqAccessKeyV2(r);
  if (key.code != ErrNone) return {.code = key.code};
  auth::Credentials server = GetVorereroCredential(r);
  if (key.owner) return {.cred = std::move(server)};
  auto iam = GetIamCredentials(r.Ctx, server.AccessKey);
  if (iam.failure) return {.code = lookupFailureCode(r.Ctx, iam.failure)};
  if (!iam.found) return {.code = ErrInvalidAccessKeyID};
  return {.cred = std::move(iam.creds)};
}

APIErrorCode doesSignV2Match(const http::Request& r) {
  std::string v2Auth = http::HeaderGet(r.Header, "Authorization");
  auto header = validateV2AuthHeader(r);
  if (header.code != ErrNone) return header.code;
  rawTarget target = targetOf(r);
  auto pieces = unescapeQueries(target.query);
  if (!pieces) return ErrInvalidQueryParams;
  auto resource = getResource(target.path, r.Host, globalDomainNames());
  if (!resource) return ErrInvalidRequest;
  std::string prefix = "AWS " + header.cred.AccessKey + ":";
  if (!v2Auth.starts_with(prefix)) return ErrSignatureDoesNotMatch;
  const std::string query = join(*pieces, '&');
  const bool matches = signatureMatchesResource(
      std::string_view(v2Auth).substr(prefix.size()), *resource,
      [&](const std::string& res) { return signatureV2(header.cred, r.Method, res, query, r.Header); });
  return matches ? ErrNone : ErrSignatureDoesNotMatch;
}

APIErrorCode doesPresignV2SignatureMatch(const http::Request& r, std::chrono::system_clock::time_point now) {
  rawTarget target = targetOf(r);
  auto pieces = unescapeQueries(target.query);
  if (!pieces) return ErrInvalidQueryParams;
  std::string accessKey, signature, expires;
  std::vector<std::string> kept;
  for (auto& piece : *pieces) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return ErrInvalidQueryParams;
    std::string_view k = std::string_view(piece).substr(0, eq);
    std::string v = piece.substr(eq + 1);
    if (k == "AWSAccessKeyId") {
      accessKey = std::move(v);
    } else if (k == "Signature") {
      signature = std::move(v);
    } else if (k == "Expires") {
      expires = std::move(v);
    } else {
      kept.push_back(std::move(piece));
    }
  }
  if (accessKey.empty() || signature.empty() || expires.empty()) return ErrInvalidQueryParams;
  auto key = checkKeyValid(accessKey, r);
  if (key.code != ErrNone) return key.code;
  int64_t expiresInt = 0;
  auto [p, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), expiresInt);
  if (ec != std::errc() || p != expires.data() + expires.size()) return ErrMalformedExpires;
  if (now == std::chrono::system_clock::time_point{}) now = std::chrono::system_clock::now();
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (expiresInt < nowSeconds) return ErrExpiredPresignRequest;
  // The bound of version 4's X-Amz-Expires: a leaked URL stops working.
  if (expiresInt - nowSeconds > maxPresignExpiry.count()) return ErrMaximumExpiresV2;
  auto resource = getResource(target.path, r.Host, globalDomainNames());
  if (!resource) return ErrInvalidRequest;
  const std::string query = join(kept, '&');
  const bool matches = signatureMatchesResource(signature, *resource, [&](const std::string& res) {
    return preSignatureV2(key.cred, r.Method, res, query, r.Header, expires);
  });
  return matches ? ErrNone : ErrSignatureDoesNotMatch;
}

APIErrorCode isReqAuthenticatedV2(const http::Request& r) {
  if (isRequestSignatureV2(r)) return doesSignV2Match(r);
  return doesPresignV2SignatureMatch(r);
}

}  // namespace vorerero::cmd
