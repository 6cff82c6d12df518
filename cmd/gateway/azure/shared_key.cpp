/*
 * Signs Blob service requests with the account key. StringToSign flattens the method, a fixed list
 * of headers, the x-ms- headers, the path and the query into one text, and SignSharedKey puts its
 * HMAC into the Authorization header. The service builds the same text from what it receives, so a
 * signed part of the request must not change after signing.
 */
#include "cmd/gateway/azure/shared_key.h"

#include <algorithm>
#include <map>

#include "pkg/base/ascii.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"

namespace vorerero::cmd::azure {

namespace http = s3client::http;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// An absent header gives "", which StringToSign still writes as an empty line; the lines are told
// apart by position only.
std::string headerValue(const http::Request& req, std::string_view name) {
  const auto* values = http::HeaderFold(req.Headers, name);
  return values && !values->empty() ? values->front() : std::string();
}

}  // namespace

std::string StringToSign(const http::Request& req, std::string_view account) {
  std::string out = req.Method + "\n";
  for (std::string_view h : {"Content-Encoding", "Content-Language"}) out += headerValue(req, h) + "\n";
  // A length of zero, or a request without a body, is signed as an empty line and not as "0".
  out += (req.Body && req.ContentLength > 0 ? std::to_string(req.ContentLength) : std::string()) + "\n";
  for (std::string_view h : {"Content-MD5", "Content-Type", "Date", "If-Modified-Since", "If-Match", "If-None-Match",
                             "If-Unmodified-Since", "Range"}) {
    out += headerValue(req, h) + "\n";
  }
  // The map sorts the lower-cased names, as the signature needs; the request's own header order
  // does not matter.
  std::map<std::string, std::string> msHeaders;
  for (const auto& [name, values] : req.Headers) {
    std::string n = lower(name);
    if (!n.starts_with("x-ms-")) continue;
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + trim(v);
    msHeaders[n] = joined;
  }
  for (const auto& [n, v] : msHeaders) out += n + ":" + v + "\n";
  std::string path = req.Url.EscapedPath();
  // The path is signed in its escaped form, as it goes over the wire; an empty one counts as "/",
  // giving "/acct/".
  out += "/" + std::string(account) + (path.empty() ? "/" : path);
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, values] : http::ParseQuery(req.Url.RawQuery)) {
    // Names that differ only in case share one entry, and their values are sorted together before
    // joining: "a=2&A=1" is signed as "a:1,2".
    auto& dst = params[lower(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  for (auto& [name, values] : params) {
    std::ranges::sort(values);
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    out += "\n" + name + ":" + joined;
  }
  return out;
}

void SignSharedKey(http::Request& req, std::string_view account, std::string_view key) {
  // The signature is computed before Authorization is set, and that header is not part of the
  // signed text, so signing again replaces it.
  std::string sig =
      encoding::Base64Encode(digest::HmacSum(digest::Algorithm::kSHA256, key, StringToSign(req, account)));
  http::HeaderSet(req.Headers, "Authorization", "SharedKey " + std::string(account) + ":" + sig);
}

}  // namespace vorerero::cmd::azure
