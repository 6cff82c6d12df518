/*
 * Signs S3 requests with signature version 2, an HMAC-SHA1 over a text built from the request.
 * Header signing and presigning share one text builder and differ in the header that fills its
 * fourth line: Date or Expires. That header must therefore be set on the request before the text
 * is built. The header form then stores the signature in Authorization, while the presigned form
 * adds it to the query. Requests are changed in place and returned by reference.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "pkg/base/ascii.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/http/date.h"
#include "s3client/pkg/s3utils/utils.h"
#include "s3client/pkg/signer/signer.h"

namespace s3client::signer {

namespace {

namespace digest = vorerero::digest;
using vorerero::encoding::Base64Encode;

// Query parameters that enter the canonicalized resource, in byte order.
constexpr std::array<std::string_view, 23> kV2SubResources = {
    "acl",
    "delete",
    "lifecycle",
    "location",
    "logging",
    "notification",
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
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "website",
};

std::string lower(std::string_view s) { return vorerero::ascii::ToLower(s); }

// The map sorts the headers by lower-case name, whatever their order in the request. It holds
// pointers into req.Headers, which must not change meanwhile. X-Amz-Meta-A with values 1 and 2
// becomes the line x-amz-meta-a:1,2.
void writeCanonicalizedHeaders(std::string& buf, const http::Request& req) {
  std::map<std::string, const std::vector<std::string>*> amz;
  for (const auto& [name, values] : req.Headers) {
    std::string l = lower(name);
    if (l.starts_with("x-amz")) amz[l] = &values;
  }
  for (const auto& [name, values] : amz) {
    buf += fmt::format("{}:{}\n", name, fmt::join(*values, ","));
  }
}

void writeCanonicalizedResource(std::string& buf, const http::Request& req, bool virtualHost) {
  buf += encodeURL2Path(req, virtualHost);
  if (req.Url.RawQuery.empty()) return;
  http::Values query = http::ParseQuery(req.Url.RawQuery);
  bool first = true;
  // Walking the table rather than the query fixes the order and drops other parameters:
  // uploadId=7&foo=1&acl= gives ?acl&uploadId=7. Only the first value of a name counts, and it is
  // written as ParseQuery returned it, without encoding it again.
  for (std::string_view name : kV2SubResources) {
    auto it = query.find(std::string(name));
    if (it == query.end() || it->second.empty()) continue;
    buf.push_back(first ? '?' : '&');
    first = false;
    buf += name;
    if (!it->second.front().empty()) buf += "=" + it->second.front();
  }
}

// The first four lines; the last one is Date (header form) or Expires.
std::string stringToSign(const http::Request& req, bool virtualHost, std::string_view dateHeader) {
  // Each of the four lines is written even when its value is empty, so the positions stay fixed.
  // The resource, added last, has no newline after it.
  std::string buf = fmt::format("{}\n{}\n{}\n{}\n", req.Method, http::HeaderGet(req.Headers, "Content-Md5"),
                                http::HeaderGet(req.Headers, "Content-Type"), http::HeaderGet(req.Headers, dateHeader));
  writeCanonicalizedHeaders(buf, req);
  writeCanonicalizedResource(buf, req, virtualHost);
  return buf;
}

// Both parameters are string views, so swapped arguments would still compile; the secret comes
// first.
std::string hmacSHA1Base64(std::string_view secret, std::string_view text) {
  return Base64Encode(digest::HmacSum(digest::Algorithm::kSHA1, secret, text));
}

}  // namespace

// With virtualHost set, the bucket is taken from the host up to its first dot and put back before
// the path: host bkt.s3.amazonaws.com with path /k gives /bkt/k. A host without a dot leaves the
// path alone.
std::string encodeURL2Path(const http::Request& req, bool virtualHost) {
  const std::string& host = req.HostAddr();
  if (virtualHost && host.find('.') != std::string::npos) {
    std::string bucket = host.substr(0, host.find('.'));
    return s3utils::EncodePath("/" + bucket + req.Url.Path);
  }
  return s3utils::EncodePath(req.Url.Path);
}

std::string stringToSignV2(const http::Request& req, bool virtualHost) {
  return stringToSign(req, virtualHost, "Date");
}

std::string preStringToSignV2(const http::Request& req, bool virtualHost) {
  return stringToSign(req, virtualHost, "Expires");
}

http::Request& SignV2At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                        bool virtualHost, Time t) {
  // Without both keys the request goes back unsigned, with no header added.
  if (accessKeyID.empty() || secretAccessKey.empty()) return req;
  // A Date already on the request is kept and signed. Any x-amz header must also be in place by
  // now, because it enters the signed text.
  if (http::HeaderGet(req.Headers, "Date").empty()) http::HeaderSet(req.Headers, "Date", http::FormatHTTPDate(t));
  std::string signature = hmacSHA1Base64(secretAccessKey, stringToSignV2(req, virtualHost));
  http::HeaderSet(req.Headers, "Authorization", fmt::format("AWS {}:{}", accessKeyID, signature));
  return req;
}

http::Request& SignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      bool virtualHost) {
  return SignV2At(req, accessKeyID, secretAccessKey, virtualHost, std::chrono::system_clock::now());
}

http::Request& PreSignV2At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                           int64_t expires, bool virtualHost, Time t) {
  if (accessKeyID.empty() || secretAccessKey.empty()) return req;
  // The expiry is absolute, in Unix seconds: a time of 1000 with expires 60 gives 1060.
  const int64_t epoch = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() + expires;
  // preStringToSignV2 reads the expiry from this header, so it has to be set before the signature
  // is computed.
  if (http::HeaderGet(req.Headers, "Expires").empty()) http::HeaderSet(req.Headers, "Expires", std::to_string(epoch));
  std::string signature = hmacSHA1Base64(secretAccessKey, preStringToSignV2(req, virtualHost));
  http::Values query = http::ParseQuery(req.Url.RawQuery);
  // The leading dot demands a label before the Google host: bkt.storage.googleapis.com matches,
  // while plain storage.googleapis.com takes the AWSAccessKeyId name.
  const bool googleBucketHost =
      req.HostAddr().find(fmt::format(".{}", s3utils::kGoogleStorageHost)) != std::string::npos;
  query[googleBucketHost ? "GoogleAccessId" : "AWSAccessKeyId"] = {std::string(accessKeyID)};
  query["Expires"] = {std::to_string(epoch)};
  // The names added here are not in kV2SubResources, so they do not alter the resource already
  // signed. EncodePath turns the plus and equals signs of Base64 into %2B and %3D; a bare plus
  // could be read as a space.
  req.Url.RawQuery = s3utils::QueryEncode(query) + "&Signature=" + s3utils::EncodePath(signature);
  return req;
}

http::Request& PreSignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         int64_t expires, bool virtualHost) {
  return PreSignV2At(req, accessKeyID, secretAccessKey, expires, virtualHost, std::chrono::system_clock::now());
}

// The Base64 text of the policy is itself what gets signed, with no request involved. The
// parameters are in the opposite order to hmacSHA1Base64.
std::string PostPresignSignatureV2(std::string_view policyBase64, std::string_view secretAccessKey) {
  return hmacSHA1Base64(secretAccessKey, policyBase64);
}

}  // namespace s3client::signer
