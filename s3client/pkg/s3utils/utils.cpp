/*
 * Classifies storage endpoints by host name, derives regions from them, percent-encodes paths,
 * queries and tags, and checks bucket and object names. Host checks run through patterns whose
 * first group holds the region or service part, and an empty group counts as no match. The
 * encoders are layered: tags become query values, and query names and values go through the path
 * encoder before their slashes are escaped. Name checks return an empty Error on success, or the
 * first rule broken.
 */
#include "s3client/pkg/s3utils/utils.h"

#include <algorithm>
#include <array>
#include <regex>

#include "pkg/base/utf8.h"

namespace s3client::s3utils {

namespace {

using vorerero::Error;
namespace errors = vorerero::errors;

// Patterns with unescaped dots in the domains, as the host rules are written.
const std::regex& amazonDash() {
  // A function-local static is compiled once, on first use, and its initialization is thread-safe.
  // The other patterns work the same way. "s3-eu-west-1.amazonaws.com" gives "eu-west-1".
  static const std::regex r(R"(^s3-(.*?).amazonaws.com$)");
  return r;
}
const std::regex& amazonDualStack() {
  static const std::regex r(R"(^s3.dualstack.(.*?).amazonaws.com$)");
  return r;
}
const std::regex& amazonDot() {
  // Also matches dual-stack hosts, with "dualstack." left in the group, so the dual-stack pattern
  // has to be tried first.
  static const std::regex r(R"(^s3.(.*?).amazonaws.com$)");
  return r;
}
const std::regex& amazonChina() {
  // Needed on its own because the patterns above must end in "com":
  // "s3.cn-north-1.amazonaws.com.cn" gives "cn-north-1".
  static const std::regex r(R"(^s3.(cn.*?).amazonaws.com.cn$)");
  return r;
}
const std::regex& exoscale() {
  static const std::regex r(R"(^sos-(ch-dk-2)\.exo\.io$)");
  return r;
}
const std::regex& alibaba() {
  // The group keeps its "oss-" prefix: "oss-cn-hangzhou.aliyuncs.com" gives "oss-cn-hangzhou".
  static const std::regex r(R"(^(oss-.*?).aliyuncs.com$)");
  return r;
}
const std::regex& digitalOcean() {
  // Group 2 keeps the domain with its leading dot, so that ReplaceDigitalOceanRegion can put
  // another region in front of it.
  static const std::regex r(R"(^(.*?)(.digitaloceanspaces.com)$)");
  return r;
}
const std::regex& wasabi() {
  static const std::regex r(R"(^(s3.*?).wasabisys.com$)");
  return r;
}
const std::regex& huawei() {
  static const std::regex r(R"(^(obs.*?).(myhuaweicloud.com|myhwclouds.com)$)");
  return r;
}
const std::regex& bucketRelaxed() {
  // One character at each end and 1 to 61 between them allow 3 to 63 in total. Upper-case letters,
  // "_" and ":" are allowed here but not in the strict pattern.
  static const std::regex r(R"(^[A-Za-z0-9][A-Za-z0-9\.\-\_\:]{1,61}[A-Za-z0-9]$)");
  return r;
}
const std::regex& bucketStrict() {
  static const std::regex r(R"(^[a-z0-9][a-z0-9\.\-]{1,61}[a-z0-9]$)");
  return r;
}
const std::regex& ipAddress() {
  static const std::regex r(R"(^([0-9]+\.){3}[0-9]+$)");
  return r;
}

// Group 1 of a full match, or "".
std::string group1(const std::regex& re, const std::string& host) {
  // The match holds iterators into host, so host must be a std::string that outlives it; the
  // result is a copy. A match with an empty group, as in "s3-.amazonaws.com", looks the same as no
  // match.
  std::smatch m;
  if (!std::regex_match(host, m, re)) return "";
  return m[1].str();
}

// Returns a view into the caller's text, without a copy. Only ASCII white space is trimmed.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const Error errBucketNameEmpty = errors::New("Bucket name cannot be empty");
const Error errBucketNameShort = errors::New("Bucket name cannot be shorter than 3 characters");
const Error errBucketNameLong = errors::New("Bucket name cannot be longer than 63 characters");
const Error errBucketNameIP = errors::New("Bucket name cannot be an ip address");
const Error errBucketNameChars = errors::New("Bucket name contains invalid characters");
const Error errObjectNameLong = errors::New("Object name cannot be longer than 1024 characters");
const Error errObjectNameUTF8 = errors::New("Object name with non UTF-8 strings are not supported");
const Error errObjectNameEmpty = errors::New("Object name cannot be empty");

}  // namespace

bool IsValidDomain(std::string_view host) {
  host = trimSpace(host);
  // The length is taken after trimming, so surrounding blanks do not count.
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '-' || host.back() == '-') return false;
  if (host.front() == '_' || host.back() == '_') return false;
  if (host.front() == '.') return false;
  // The ":" in this list means that a host with a port, such as "example.com:9000", is refused.
  return host.find_first_of("`~!@#$%^&*()+={}[]|\\\"';:><?/") == std::string_view::npos;
}

bool IsAmazonFIPSGovCloudEndpoint(const URL& endpoint) {
  if (endpoint.empty()) return false;
  return endpoint.Host == "s3-fips-us-gov-west-1.amazonaws.com" ||
         endpoint.Host == "s3-fips.dualstack.us-gov-west-1.amazonaws.com";
}

bool IsAmazonGovCloudEndpoint(const URL& endpoint) {
  if (endpoint.empty()) return false;
  // The FIPS hosts count as GovCloud hosts as well.
  return endpoint.Host == "s3-us-gov-west-1.amazonaws.com" || IsAmazonFIPSGovCloudEndpoint(endpoint);
}

std::string GetRegionFromURL(const URL& endpoint) {
  if (endpoint.empty()) return "";
  if (endpoint.Host == kAmazonS3ExternalHost) return "";
  // Must come before the patterns: the dash pattern would read
  // "s3-fips-us-gov-west-1.amazonaws.com" as region "fips-us-gov-west-1".
  if (IsAmazonGovCloudEndpoint(endpoint)) return "us-gov-west-1";
  // The first pattern with a non-empty group wins, so the order is part of the result.
  for (const std::regex* re :
       {&amazonDash(), &amazonDualStack(), &amazonDot(), &amazonChina(), &exoscale(), &alibaba()}) {
    std::string region = group1(*re, endpoint.Host);
    if (!region.empty()) return region;
  }
  return "";
}

bool IsAmazonEndpoint(const URL& endpoint) {
  // The external host is tested by name because GetRegionFromURL returns "" for it.
  if (endpoint.Host == kAmazonS3ExternalHost || endpoint.Host == kAmazonS3Host) return true;
  // Any host that yields a region counts, which includes those matched by the exoscale and alibaba
  // patterns.
  return !GetRegionFromURL(endpoint).empty();
}

bool IsGoogleEndpoint(const URL& endpoint) { return !endpoint.empty() && endpoint.Host == kGoogleStorageHost; }

bool IsAliyunOSSEndpoint(const URL& endpoint) {
  return endpoint.Host.size() > 11 && std::string_view(endpoint.Host).ends_with(kAlibabaDomain);
}

bool IsVirtualHostSupported(const URL& endpoint, std::string_view bucket) {
  if (endpoint.empty()) return false;
  // A wildcard TLS certificate covers a single label, so bucket "a.b" in front of the host would
  // fail the certificate check. Plain http has no such limit.
  if (endpoint.Scheme == "https" && bucket.find('.') != std::string_view::npos) return false;
  return IsAmazonEndpoint(endpoint) || IsGoogleEndpoint(endpoint) || IsAliyunOSSEndpoint(endpoint);
}

std::pair<bool, std::string> IsDigitalOceanEndpoint(const URL& endpoint) {
  std::string region = group1(digitalOcean(), endpoint.Host);
  if (region.empty()) return {false, ""};
  return {true, region};
}

// Host "nyc3.digitaloceanspaces.com" with region "ams3" becomes "ams3.digitaloceanspaces.com"; a
// host that does not match comes back unchanged.
std::string ReplaceDigitalOceanRegion(std::string_view host, std::string_view region) {
  std::string h(host);
  std::smatch m;
  if (!std::regex_match(h, m, digitalOcean())) return h;
  return std::string(region) + m[2].str();
}

// In these three patterns the group starts with fixed text, so it is non-empty exactly when the
// host matches.
bool IsAlibabaEndpoint(const URL& endpoint) { return !group1(alibaba(), endpoint.Host).empty(); }
bool IsWasabiEndpoint(const URL& endpoint) { return !group1(wasabi(), endpoint.Host).empty(); }
bool IsHuaweiEndpoint(const URL& endpoint) { return !group1(huawei(), endpoint.Host).empty(); }

// "/" stays as it is, so the path keeps its segments; query text needs PercentEncodeSlash
// afterwards.
std::string EncodePath(std::string_view path) {
  std::string p(path);
  // Only letters, digits, "-", "_", ".", "~" and "/": nothing to encode.
  if (std::all_of(p.begin(), p.end(),
                  [](char c) { return http::IsUnreserved(static_cast<unsigned char>(c)) || c == '/'; })) {
    return p;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for every byte to be escaped. An invalid byte takes nine characters, so the string may
  // still grow.
  out.reserve(p.size() * 3);
  auto escape = [&](std::string_view bytes) {
    for (char b : bytes) {
      auto c = static_cast<unsigned char>(b);
      out.push_back('%');
      // High half first, in upper-case hex: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  };
  for (size_t i = 0; i < p.size();) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (http::IsUnreserved(c) || c == '/') {
        out.push_back(static_cast<char>(c));
      } else {
        escape(p.substr(i, 1));
      }
      ++i;
      continue;
    }
    // A valid multi-byte code point is escaped byte by byte; an invalid
    // byte reads as U+FFFD and is written as that code point's bytes.
    size_t width = 0;
    char32_t r = vorerero::utf8::DecodeRune(std::string_view(p).substr(i), width);
    // The width tells an invalid byte (1) from a real U+FFFD in the input, which is three bytes
    // wide. Both are written as "%EF%BF%BD".
    escape(r == vorerero::utf8::RuneError && width == 1 ? std::string_view("\xEF\xBF\xBD")
                                                        : std::string_view(p).substr(i, width));
    i += width;
  }
  return out;
}

std::string PercentEncodeSlash(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEncode(const http::Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {  // std::map: names in byte order
    std::string key = PercentEncodeSlash(EncodePath(name));
    // A name with several values is repeated for each, and one with an empty list writes nothing.
    // The "=" is written even for an empty value.
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += PercentEncodeSlash(EncodePath(v));
    }
  }
  return out;
}

std::string TagEncode(const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return "";
  http::Values values;
  // Each tag becomes a name with one value, so {"k": "v w"} gives "k=v%20w".
  for (const auto& [k, v] : tags) values[k].push_back(v);
  return QueryEncode(values);
}

std::map<std::string, std::string> TagDecode(std::string_view text) {
  std::map<std::string, std::string> tags;
  if (text.empty()) return tags;
  size_t start = 0;
  while (true) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    // One piece without "=" discards the whole result. That includes the empty piece after a
    // trailing "&", so "a=1&" gives an empty map.
    if (eq == std::string_view::npos) return {};
    auto value = http::PathUnescape(piece.substr(eq + 1));
    // A value that cannot be unescaped is stored as empty. When a key repeats, the last value
    // wins.
    tags[std::string(piece.substr(0, eq))] = value ? *value : std::string();
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return tags;
}

Error checkBucketNameCommon(std::string_view bucket, bool strict) {
  // Trimming serves only to find blank names. The lengths below are those of the untrimmed name,
  // in bytes.
  if (trimSpace(bucket).empty()) return errBucketNameEmpty;
  if (bucket.size() < 3) return errBucketNameShort;
  if (bucket.size() > 63) return errBucketNameLong;
  std::string name(bucket);
  if (std::regex_match(name, ipAddress())) return errBucketNameIP;
  // The patterns accept dots and hyphens anywhere in the middle, so pairs such as "a..b" and
  // "a.-b" are refused here.
  if (name.find("..") != std::string::npos || name.find(".-") != std::string::npos ||
      name.find("-.") != std::string::npos) {
    return errBucketNameChars;
  }
  if (!std::regex_match(name, strict ? bucketStrict() : bucketRelaxed())) {
    return errBucketNameChars;
  }
  return {};
}

// "My_Bucket" passes this check and fails the strict one.
Error CheckValidBucketName(std::string_view bucket) { return checkBucketNameCommon(bucket, false); }
Error CheckValidBucketNameStrict(std::string_view bucket) { return checkBucketNameCommon(bucket, true); }

Error CheckValidObjectNamePrefix(std::string_view prefix) {
  // The limit is in bytes, so names with multi-byte characters reach it sooner. An empty prefix is
  // valid.
  if (prefix.size() > 1024) return errObjectNameLong;
  if (!vorerero::utf8::Valid(prefix)) return errObjectNameUTF8;
  return {};
}

Error CheckValidObjectName(std::string_view object) {
  // A blank name is the one thing refused here beyond the prefix rules. The name itself is passed
  // on untrimmed.
  if (trimSpace(object).empty()) return errObjectNameEmpty;
  return CheckValidObjectNamePrefix(object);
}

}  // namespace s3client::s3utils
