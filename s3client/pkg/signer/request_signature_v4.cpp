#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "pkg/base/ascii.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/signer/signer.h"

namespace s3client::signer {

namespace {

namespace digest = vorerero::digest;
using vorerero::encoding::HexEncode;

std::tm utc(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string lower(std::string_view s) { return vorerero::ascii::ToLower(s); }

// Canonical query: names sorted, values in order, RFC 3986 escaping with
// upper-case hex and "%20" for a blank.
std::string canonicalQuery(const http::Values& values) {
  auto esc = [](std::string_view s) { return http::Escape(s, http::IsUnreserved); };
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += esc(name) + "=" + esc(v);
    }
  }
  return out;
}

// Lower-cased names to values of the headers that are signed (host aside).
std::map<std::string, const std::vector<std::string>*> signedHeaderValues(const http::Request& req,
                                                                          const SkipSet& skip) {
  std::map<std::string, const std::vector<std::string>*> out;
  for (const auto& [name, values] : req.Headers) {
    std::string canonical = http::CanonicalHeaderKey(name);
    if (skip.contains(canonical) || canonical == "Host") continue;
    out[lower(name)] = &values;
  }
  return out;
}

}  // namespace

const SkipSet& signingSkippedHeaders() {
  static const SkipSet s{"Authorization", "User-Agent"};
  return s;
}

const SkipSet& streamingSkippedHeaders() {
  static const SkipSet s{"Authorization", "User-Agent", "Content-Type"};
  return s;
}

std::string formatAmzDate(Time t) {
  std::tm tm = utc(t);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string getScope(std::string_view region, Time t, std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", formatAmzDate(t).substr(0, 8), region, service);
}

std::string GetCredential(std::string_view accessKeyID, std::string_view region, Time t, std::string_view service) {
  return fmt::format("{}/{}", accessKeyID, getScope(region, t, service));
}

std::string getSigningKey(std::string_view secret, std::string_view region, Time t, std::string_view service) {
  std::string date =
      digest::HmacSum(digest::Algorithm::kSHA256, fmt::format("AWS4{}", secret), formatAmzDate(t).substr(0, 8));
  std::string regionKey = digest::HmacSum(digest::Algorithm::kSHA256, date, region);
  std::string serviceKey = digest::HmacSum(digest::Algorithm::kSHA256, regionKey, service);
  return digest::HmacSum(digest::Algorithm::kSHA256, serviceKey, "aws4_request");
}

std::string getSignature(std::string_view signingKey, std::string_view stringToSign) {
  return HexEncode(digest::HmacSum(digest::Algorithm::kSHA256, signingKey, stringToSign));
}

std::string getStringToSignV4(Time t, std::string_view region, std::string_view canonicalRequest,
                              std::string_view service) {
  return fmt::format("{}\n{}\n{}\n{}", kSignV4Algorithm, formatAmzDate(t), getScope(region, t, service),
                     HexEncode(digest::SHA256(canonicalRequest)));
}

std::string signV4TrimAll(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string getCanonicalHeaders(const http::Request& req, const SkipSet& skip) {
  auto headers = signedHeaderValues(req, skip);
  std::vector<std::string> names;
  for (const auto& [name, _] : headers) names.push_back(name);
  names.push_back("host");
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    out += name + ":";
    if (name == "host") {
      out += req.HostAddr();
    } else {
      const auto& values = *headers.at(name);
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += signV4TrimAll(values[i]);
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string getSignedHeaders(const http::Request& req, const SkipSet& skip) {
  std::vector<std::string> names;
  for (const auto& [name, _] : signedHeaderValues(req, skip)) names.push_back(name);
  names.push_back("host");
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ";"));
}

std::string getHashedPayload(const http::Request& req) {
  std::string v = http::HeaderGet(req.Headers, "X-Amz-Content-Sha256");
  return v.empty() ? std::string(kUnsignedPayload) : v;
}

void setUnsignedIfEmptyHash(http::Request& req) {
  if (http::HeaderGet(req.Headers, "X-Amz-Content-Sha256").empty()) {
    http::HeaderSet(req.Headers, "X-Amz-Content-Sha256", std::string(kUnsignedPayload));
  }
}

std::string getCanonicalRequest(http::Request& req, const SkipSet& skip, std::string_view hashedPayload) {
  req.Url.RawQuery = canonicalQuery(http::ParseQuery(req.Url.RawQuery));
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.Method, s3utils::EncodePath(req.Url.Path), req.Url.RawQuery,
                     getCanonicalHeaders(req, skip), getSignedHeaders(req, skip), hashedPayload);
}

http::Request& SignV4At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                        std::string_view sessionToken, std::string_view region, std::string_view service, Time t) {
  if (accessKeyID.empty() || secretAccessKey.empty()) return req;
  setUnsignedIfEmptyHash(req);
  http::HeaderSet(req.Headers, "X-Amz-Date", formatAmzDate(t));
  if (!sessionToken.empty()) http::HeaderSet(req.Headers, "X-Amz-Security-Token", std::string(sessionToken));
  std::string hashedPayload = getHashedPayload(req);
  if (service == "sts") http::HeaderDel(req.Headers, "X-Amz-Content-Sha256");
  std::string canonical = getCanonicalRequest(req, signingSkippedHeaders(), hashedPayload);
  std::string stringToSign = getStringToSignV4(t, region, canonical, service);
  std::string signature = getSignature(getSigningKey(secretAccessKey, region, t, service), stringToSign);
  http::HeaderSet(req.Headers, "Authorization",
                  fmt::format("{} Credential={}, SignedHeaders={}, Signature={}", kSignV4Algorithm,
                              GetCredential(accessKeyID, region, t, service),
                              getSignedHeaders(req, signingSkippedHeaders()), signature));
  return req;
}

http::Request& signV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      std::string_view sessionToken, std::string_view region, std::string_view service) {
  return SignV4At(req, accessKeyID, secretAccessKey, sessionToken, region, service, std::chrono::system_clock::now());
}

http::Request& SignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      std::string_view sessionToken, std::string_view region) {
  return signV4(req, accessKeyID, secretAccessKey, sessionToken, region, "s3");
}

http::Request& PreSignV4At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                           std::string_view sessionToken, std::string_view region, int64_t expires, Time t) {
  if (accessKeyID.empty() || secretAccessKey.empty()) return req;
  // No payload header is added: whoever uses the URL (a browser, curl)
  // sends only what the URL signs, and the hash defaults to UNSIGNED-PAYLOAD.
  std::string credential = GetCredential(accessKeyID, region, t, "s3");
  std::string signedHeaders = getSignedHeaders(req, signingSkippedHeaders());
  http::Values query = http::ParseQuery(req.Url.RawQuery);
  query["X-Amz-Algorithm"] = {std::string(kSignV4Algorithm)};
  query["X-Amz-Date"] = {formatAmzDate(t)};
  query["X-Amz-Expires"] = {std::to_string(expires)};
  query["X-Amz-SignedHeaders"] = {signedHeaders};
  query["X-Amz-Credential"] = {credential};
  if (!sessionToken.empty()) query["X-Amz-Security-Token"] = {std::string(sessionToken)};
  req.Url.RawQuery = canonicalQuery(query);
  std::string canonical = getCanonicalRequest(req, signingSkippedHeaders(), getHashedPayload(req));
  std::string stringToSign = getStringToSignV4(t, region, canonical, "s3");
  std::string signature = getSignature(getSigningKey(secretAccessKey, region, t, "s3"), stringToSign);
  req.Url.RawQuery += "&X-Amz-Signature=" + signature;
  return req;
}

http::Request& PreSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         std::string_view sessionToken, std::string_view region, int64_t expires) {
  return PreSignV4At(req, accessKeyID, secretAccessKey, sessionToken, region, expires,
                     std::chrono::system_clock::now());
}

std::string PostPresignSignatureV4(std::string_view policyBase64, Time t, std::string_view secretAccessKey,
                                   std::string_view region) {
  return getSignature(getSigningKey(secretAccessKey, region, t, "s3"), policyBase64);
}

}  // namespace s3client::signer
