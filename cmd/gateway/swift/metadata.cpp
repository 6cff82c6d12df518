/*
 * Translates object headers between S3 and Swift naming in both directions, and derives the ETag,
 * upload ids and segment names of multipart objects. Both translations fold a key to lower case
 * only to match it, then emit either the user metadata prefix of the other side or the canonical
 * spelling from one shared table. No function keeps state between calls.
 */
#include "cmd/gateway/swift/metadata.h"

#include <fmt/format.h>

#include <array>

#include "pkg/base/ascii.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero::cmd::swift {

namespace {

// lower has to be in lower case, because keys are folded before the lookup. written is false for
// names that are passed from Swift to S3 but dropped in the other direction.
struct headerRow {
  std::string_view lower;
  std::string_view canonical;
  bool written;
};

constexpr std::array<headerRow, 8> kHeaderRows = {{
    {"cache-control", "Cache-Control", true},
    {"content-disposition", "Content-Disposition", true},
    {"content-encoding", "Content-Encoding", true},
    {"content-length", "Content-Length", false},
    {"content-md5", "Content-MD5", true},
    {"content-type", "Content-Type", true},
    {"content-language", "Content-Language", true},
    {"x-object-manifest", "X-Object-Manifest", false},
}};

const headerRow* rowOf(std::string_view lower) {
  for (const auto& r : kHeaderRows) {
    if (r.lower == lower) return &r;
  }
  return nullptr;
}

constexpr std::string_view kIDAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kIDLength = 58;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Headers s3ToSwiftMeta(const Metadata& userDefined) {
  Headers out;
  for (const auto& [key, value] : userDefined) {
    const std::string lower = ascii::ToLower(key);
    // The prefix tested has eleven characters but only ten are cut, so the dash and the caller's
    // spelling of the rest survive: X-Amz-Meta-Color becomes X-Object-Meta-Color.
    if (lower.starts_with("x-amz-meta-")) {
      out["X-Object-Meta" + key.substr(10)] = value;
    } else if (const headerRow* r = rowOf(lower); r != nullptr && r->written) {
      out[std::string(r->canonical)] = value;
    }
  }
  if (auto it = userDefined.find("X-Storage-Policy"); it != userDefined.end() && !it->second.empty()) {
    out["X-Storage-Policy"] = it->second;
  }
  return out;
}

Metadata swiftPropertiesToS3Meta(const Headers& h) {
  Metadata out;
  for (const auto& [name, value] : h) {
    const std::string lower = ascii::ToLower(name);
    if (lower.starts_with("x-object-meta-")) {
      out["x-amz-meta" + name.substr(13)] = value;
    } else if (const headerRow* r = rowOf(lower); r != nullptr) {
      out[std::string(r->canonical)] = value;
    }
  }
  if (auto it = h.find("X-Storage-Policy"); it != h.end() && !it->second.empty()) out["X-Storage-Policy"] = it->second;
  return out;
}

std::string largeObjectPartListToS3Etag(const std::vector<ObjectRecord>& segments) {
  std::string bytes;
  for (const auto& s : segments) {
    // A trailing odd digit is ignored, and a pair that is not hex ends this segment's bytes,
    // though the segment still counts in the suffix.
    for (size_t i = 0; i + 1 < s.Hash.size(); i += 2) {
      const int hi = hexValue(s.Hash[i]);
      const int lo = hexValue(s.Hash[i + 1]);
      if (hi < 0 || lo < 0) break;
      bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
  }
  return fmt::format("{}-{}", encoding::HexEncode(digest::MD5(bytes)), segments.size());
}

std::string generateUploadID() {
  std::string id(kIDLength, '\0');
  // Rejection sampling keeps every letter equally likely.
  size_t n = 0;
  while (n < kIDLength) {
    for (unsigned char b : random::Bytes(kIDLength)) {
      // 247 still maps to index 61, the last letter, while 248 to 255 would favour the first
      // eight. Refused bytes can leave a batch short, hence the outer loop.
      if (b >= 248) continue;  // 248 = 4 * 62
      id[n++] = kIDAlphabet[b % kIDAlphabet.size()];
      if (n == kIDLength) break;
    }
  }
  return id;
}

Result<std::pair<std::string, std::string>> objectManifestToBucketAndPrefix(std::string_view manifest) {
  const auto slash = manifest.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    return Unexpected(errors::Errorf("swift: large object manifest \"{}\" names no container", manifest));
  }
  // Later slashes stay in the prefix: "c/a/b" gives "c" and "a/b", and "c/" gives an empty prefix.
  return std::make_pair(std::string(manifest.substr(0, slash)), std::string(manifest.substr(slash + 1)));
}

std::string partSegmentName(std::string_view uploadID, int64_t partNumber) {
  // The zero padding makes byte order of the names equal part order; part 1 ends in 00000000.
  return fmt::format("{}/{:08d}", uploadID, partNumber - 1);
}

}  // namespace vorerero::cmd::swift
