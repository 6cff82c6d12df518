/*
 * Translates header and metadata maps between the S3 and the OSS spelling, and cleans out values
 * that should not cross over. Requests are put into canonical names and matched against a small
 * rename table, with metadata handled by prefix; answers need only the metadata prefix turned
 * back. The cleaning functions compare names exactly as spelled, so they expect maps whose names
 * are already canonical.
 */
#include "cmd/bridge/router/backend_s3_alibaba_headers.h"

#include <array>
#include <utility>

#include "pkg/base/ascii.h"

namespace vorerero::bridge::router {

namespace {

using s3client::http::CanonicalHeaderKey;
using s3client::http::Header;

constexpr std::string_view kAmzMeta = "X-Amz-Meta-";
constexpr std::string_view kOssMeta = "X-Oss-Meta-";

struct renamed {
  std::string_view from;
  std::string_view to;  // empty: dropped
  bool upperFirst;      // one value: the first, upper case
};

// Names are compared whole, so X-Amz-Copy-Source does not catch the conditions that begin with it.
// If-Match maps to itself only to have its value upper-cased. A new row needs the canonical
// spelling in its first column and a larger array size.
constexpr std::array<renamed, 9> kOssNames = {{
    {"X-Amz-Acl", "X-Oss-Acl", false},
    {"X-Amz-Server-Side-Encryption", "X-Oss-Server-Side-Encryption", false},
    {"X-Amz-Copy-Source", "X-Oss-Copy-Source", false},
    {"If-Match", "If-Match", true},
    {"X-Amz-Copy-Source-If-Match", "X-Oss-Copy-Source-If-Match", true},
    {"X-Amz-Copy-Source-If-None-Match", "X-Oss-Copy-Source-If-None-Match", true},
    {"X-Amz-Copy-Source-If-Unmodified-Since", "X-Oss-Copy-Source-If-Unmodified-Since", false},
    {"X-Amz-Copy-Source-If-Modified-Since", "", false},
    {"X-Amz-Storage-Class", "", false},
}};

// The entries of h with values, in the map's order.
template <typename Fn>
void eachPresent(const Header& h, Fn&& fn) {
  for (const auto& [name, values] : h) {
    // Because empty lists are skipped here, the callbacks may call values.front() without a check.
    if (!values.empty()) fn(name, values);
  }
}

}  // namespace

Header amzToOssHeaders(const Header& h) {
  Header out;
  eachPresent(h, [&out](const std::string& name, const std::vector<std::string>& values) {
    std::string canonical = CanonicalHeaderKey(name);
    if (canonical.starts_with(kAmzMeta)) {
      out[std::string(kOssMeta) + canonical.substr(kAmzMeta.size())] = values;
      return;
    }
    for (const renamed& r : kOssNames) {
      if (canonical != r.from) continue;
      // Returning without a write is what drops the header.
      if (r.to.empty()) return;
      // With upperFirst, {"5d41", "x"} becomes {"5D41"}: the later values are lost.
      out[std::string(r.to)] = r.upperFirst ? std::vector<std::string>{ascii::ToUpper(values.front())} : values;
      return;
    }
    out[canonical] = values;
  });
  return out;
}

std::string translateOSSHeader(std::string_view name) {
  std::string canonical = CanonicalHeaderKey(name);
  // Only the prefix changes, so "x-oss-meta-colour" becomes "X-Amz-Meta-Colour".
  if (canonical.starts_with(kOssMeta)) return std::string(kAmzMeta) + canonical.substr(kOssMeta.size());
  return canonical;
}

Header ossToAmzHeaders(const Header& h) {
  Header out;
  for (const auto& [name, values] : h) out[translateOSSHeader(name)] = values;
  return out;
}

cmd::Metadata translateUserDefinedMetadata(const cmd::Metadata& metadata) {
  cmd::Metadata out;
  for (const auto& [name, value] : metadata) out[translateOSSHeader(name)] = value;
  // Done after the loop because the keys are canonical by then, so "x-amz-storage-class" is caught
  // too. Another class, or "standard" in lower case, stays visible.
  if (auto it = out.find("X-Amz-Storage-Class"); it != out.end() && it->second == "STANDARD") out.erase(it);
  return out;
}

Header cleanOSSRequestHeaders(const Header& h) {
  Header out;
  eachPresent(h, [&out](const std::string& name, const std::vector<std::string>& values) {
    const std::string& first = values.front();
    if (name == "X-Amz-Storage-Class" && first == "STANDARD") return;
    if (name == "Content-Encoding" && first == "aws-chunked") return;
    if (name == "X-Amz-Content-Sha256") {
      if (first == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") return;
      std::vector<std::string> upper = values;
      // Only the first value is raised; further ones are copied as they are.
      upper.front() = ascii::ToUpper(first);
      out[name] = std::move(upper);
      return;
    }
    out[name] = values;
  });
  return out;
}

Header cleanReturnedOSSHeaders(const Header& h) {
  Header out;
  eachPresent(h, [&out](const std::string& name, const std::vector<std::string>& values) {
    if (name == "X-Amz-Storage-Class" && values.front() == "STANDARD") return;
    // "Etag" is the canonical form of ETag, so that spelling is the one to match.
    if (name == "Etag") {
      std::vector<std::string> lower = values;
      lower.front() = ascii::ToLower(values.front());
      out[name] = std::move(lower);
      return;
    }
    out[name] = values;
  });
  return out;
}

}  // namespace vorerero::bridge::router
