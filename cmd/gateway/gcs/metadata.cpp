/*
 * Translates object attributes between the service's form and the object layer's, in both
 * directions, and builds the page token for a name. Both directions bring keys to canonical header
 * form before comparing them, so the case a key was stored in does not matter. The functions share
 * only the two prefix constants and keep no state.
 */
#include "cmd/gateway/gcs/metadata.h"

#include "cmd/etag.h"
#include "pkg/base/encoding.h"
#include "pkg/base/http_text.h"
#include "s3client/pkg/http/date.h"

namespace vorerero::cmd::gcs {

namespace {

constexpr std::string_view kGoogMeta = "X-Goog-Meta-";
constexpr std::string_view kAmzMeta = "X-Amz-Meta-";

}  // namespace

ObjectInfo fromGCSAttrsToObjectInfo(const ObjectAttrs& attrs) {
  ObjectInfo oi;
  oi.Bucket = attrs.Bucket;
  oi.Name = attrs.Name;
  oi.ModTime = attrs.Updated;
  oi.Size = attrs.Size;
  oi.ETag = ToS3ETag(std::to_string(attrs.CRC32C));
  const WritableAttrs& a = attrs.Attrs;
  oi.ContentType = a.ContentType;
  oi.ContentEncoding = a.ContentEncoding;
  for (const auto& [rawKey, value] : a.Metadata) {
    // Must precede the prefix test: "x-goog-meta-a" becomes "X-Goog-Meta-A", then "X-Amz-Meta-A".
    std::string key = httptext::CanonicalHeaderKey(rawKey);
    if (key.starts_with(kGoogMeta)) key.replace(0, kGoogMeta.size(), kAmzMeta);
    if (key == "Expires") {
      if (auto t = s3client::http::ParseHTTPDate(value)) oi.Expires = *t;
      // An expiry that does not parse is dropped too, leaving oi.Expires at its default.
      continue;
    }
    oi.UserDefined[key] = value;
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"Content-Type", &a.ContentType},         {"Content-Encoding", &a.ContentEncoding},
      {"Cache-Control", &a.CacheControl},       {"Content-Disposition", &a.ContentDisposition},
      {"Content-Language", &a.ContentLanguage},
  };
  // Runs after the custom keys, so a content attribute that is set wins over a custom key of the
  // same name.
  for (const auto& [name, value] : fields) {
    if (!value->empty()) oi.UserDefined[name] = *value;
  }
  return oi;
}

WritableAttrs applyMetadataToGCSAttrs(const Metadata& metadata) {
  WritableAttrs a;
  for (const auto& [rawKey, value] : metadata) {
    const std::string key = httptext::CanonicalHeaderKey(rawKey);
    if (key.starts_with(kAmzMeta)) {
      // The suffix keeps its canonical case: "x-amz-meta-color" is stored as "x-goog-meta-Color".
      a.Metadata["x-goog-meta-" + key.substr(kAmzMeta.size())] = value;
    } else if (key == "Content-Type") {
      a.ContentType = value;
    } else if (key == "Content-Encoding") {
      a.ContentEncoding = value;
    } else if (key == "Cache-Control") {
      a.CacheControl = value;
    } else if (key == "Content-Disposition") {
      a.ContentDisposition = value;
    } else if (key == "Content-Language") {
      a.ContentLanguage = value;
    }
  }
  return a;
}

std::string toGCSPageToken(std::string_view name) {
  std::string raw(1, '\x0a');
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 gives 0xAC,
  // then 0x02. Length 0 still writes one zero byte.
  for (uint64_t n = name.size();; n >>= 7) {
    if (n < 0x80) {
      raw.push_back(static_cast<char>(n));
      break;
    }
    raw.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  raw.append(name);
  return encoding::Base64Encode(raw);
}

}  // namespace vorerero::cmd::gcs
