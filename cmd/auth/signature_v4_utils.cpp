#include "cmd/auth/signature_v4_utils.h"

#include <algorithm>

#include "cmd/auth/auth_type.h"
#include "cmd/auth/text.h"
#include "cmd/response/api_response.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorerero::cmd {

namespace {

using authtext::isSpace;
using authtext::lower;

// As the canonical query escapes: unreserved bytes kept, "/" as %2F.
std::string queryEscape(std::string_view s) { return percentEncode(s, false); }

// Lower-case key -> values, in key order.
std::map<std::string, const std::vector<std::string>*> byLowerKey(const http::Header& h) {
  std::map<std::string, const std::vector<std::string>*> out;
  for (const auto& [k, v] : h) out.emplace(lower(k), &v);
  return out;
}

}  // namespace

std::string sumHMAC(std::string_view key, std::string_view data) {
  return digest::HmacSum(digest::Algorithm::kSHA256, key, data);
}

std::string signV4TrimAll(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (isSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

std::string getCanonicalHeaders(const http::Header& signedHeaders) {
  std::string out;
  for (const auto& [k, values] : byLowerKey(signedHeaders)) {
    out += k;
    out += ':';
    for (size_t i = 0; i < values->size(); ++i) {
      if (i > 0) out += ',';
      out += signV4TrimAll((*values)[i]);
    }
    out += '\n';
  }
  return out;
}

std::string getSignedHeaders(const http::Header& signedHeaders) {
  std::string out;
  for (const auto& [k, values] : byLowerKey(signedHeaders)) {
    (void)values;
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string getCanonicalRequest(const http::Header& extractedSignedHeaders, std::string_view payload,
                                std::string_view queryStr, std::string_view urlPath, std::string_view method) {
  std::string rawQuery;
  for (char c : queryStr) {
    if (c == '+') {
      rawQuery += "%20";
    } else {
      rawQuery.push_back(c);
    }
  }
  std::string out(method);
  out += '\n';
  out += s3client::s3utils::EncodePath(urlPath);
  out += '\n';
  out += rawQuery;
  out += '\n';
  out += getCanonicalHeaders(extractedSignedHeaders);
  out += '\n';
  out += getSignedHeaders(extractedSignedHeaders);
  out += '\n';
  out += payload;
  return out;
}

std::string getScope(timePoint t, std::string_view region) {
  return formatYYYYMMDD(t) + "/" + std::string(region) + "/s3/aws4_request";
}

std::string getStringToSign(std::string_view canonicalRequest, timePoint t, std::string_view scope) {
  std::string out(signV4Algorithm);
  out += '\n';
  out += formatISO8601(t);
  out += '\n';
  out += scope;
  out += '\n';
  out += encoding::HexEncode(digest::SHA256(canonicalRequest));
  return out;
}

std::string getSigningKey(std::string_view secretKey, timePoint t, std::string_view region, std::string_view service) {
  std::string date = sumHMAC("AWS4" + std::string(secretKey), formatYYYYMMDD(t));
  std::string regionKey = sumHMAC(date, region);
  std::string serviceKey = sumHMAC(regionKey, service);
  return sumHMAC(serviceKey, "aws4_request");
}

std::string getSignature(std::string_view signingKey, std::string_view stringToSign) {
  return encoding::HexEncode(sumHMAC(signingKey, stringToSign));
}

std::string encodeQueryValues(const http::Values& v) {
  std::string out;
  for (const auto& [k, values] : v) {
    std::string key = queryEscape(k);
    for (const auto& val : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += queryEscape(val);
    }
  }
  return out;
}

extractedHeaders extractSignedHeaders(const std::vector<std::string>& signedHeaders, const http::Request& r) {
  if (std::find(signedHeaders.begin(), signedHeaders.end(), "host") == signedHeaders.end()) {
    return {.code = ErrUnsignedHeaders};
  }
  extractedHeaders out;
  for (const auto& name : signedHeaders) {
    if (auto it = r.Header.find(name); it != r.Header.end()) {
      for (const auto& v : it->second) http::HeaderAdd(out.headers, name, v);
      continue;
    }
    // Headers the server consumed itself.
    if (name == "host") {
      http::HeaderAdd(out.headers, name, r.Host);
    } else if (name == "expect") {
      http::HeaderAdd(out.headers, name, "100-continue");
    } else if (name == "content-length") {
      http::HeaderAdd(out.headers, name, std::to_string(r.ContentLength));
    } else {
      return {.code = ErrUnsignedHeaders};
    }
  }
  return out;
}

std::string bodyChecksum(http::Request& r) {
  std::string body;
  if (r.Body) {
    char buf[32 * 1024];
    while (body.size() < maxIamRequestBodySize) {
      auto n = r.Body->Read(std::span<char>(buf, std::min(sizeof buf, maxIamRequestBodySize - body.size())));
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
  }
  std::string sum = encoding::HexEncode(digest::SHA256(body));
  r.Body = std::make_shared<io::StringReader>(std::move(body));
  return sum;
}

std::string getContentSha256Cksum(http::Request& r, std::string_view service) {
  (void)service;
  auto header = r.Header.find("X-Amz-Content-Sha256");
  bool inHeader = header != r.Header.end() && !header->second.empty();
  auto query = r.URL.Query();
  if (query.contains("X-Amz-Credential")) {
    if (auto it = query.find("X-Amz-Content-Sha256"); it != query.end()) {
      return it->second.empty() ? std::string() : it->second.front();
    }
    return inHeader ? header->second.front() : std::string(unsignedPayload);
  }
  if (inHeader) return header->second.front();
  if (IsIamRequest(r)) return bodyChecksum(r);
  return std::string(emptySHA256);
}

bool skipContentSha256Cksum(const http::Request& r) {
  auto query = r.URL.Query();
  const std::vector<std::string>* v = nullptr;
  if (query.contains("X-Amz-Credential")) {
    if (auto it = query.find("X-Amz-Content-Sha256"); it != query.end()) v = &it->second;
  }
  if (v == nullptr) {
    if (auto it = r.Header.find("X-Amz-Content-Sha256"); it != r.Header.end()) v = &it->second;
  }
  return v == nullptr || v->empty() || v->front() == unsignedPayload;
}

}  // namespace vorerero::cmd
