/*
 * Turns S3 response headers into ObjectInfo, sorts caller metadata into request headers, and
 * supplies small stream and digest helpers. ToObjectInfo is where the response side meets: it
 * reads single headers through firstValue and get, and leaves ETags, metadata and expiry to the
 * helpers above it. On the stream side, readFull fills a buffer and tells the ways a stream can
 * end apart by its error, while hookReader shows a second reader the bytes that pass through.
 */
#include "s3client/utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <regex>

#include "pkg/base/ascii.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/error_response.h"
#include "s3client/pkg/http/date.h"
#include "s3client/pkg/s3utils/utils.h"

namespace s3client {

namespace {

using vorerero::Error;
using vorerero::Unexpected;
namespace errors = vorerero::errors;

std::string lower(std::string_view s) { return vorerero::ascii::ToLower(s); }

// Narrows the view from both ends and copies once at the end; text of nothing but white space
// comes back empty.
std::string trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A decimal signed 64-bit number, or the parser's complaint.
Result<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end test is what refuses "12ab".
  // A leading space or plus sign is refused as well, and a number too large for 64 bits gets the
  // same message.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Unexpected(errors::Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  return v;
}

// Null when the header isn't found or has no values. A header that is present but empty gives a
// pointer to an empty string, so callers can tell the two apart.
const std::string* firstValue(const http::Header& h, std::string_view name) {
  const auto* v = http::HeaderFold(h, name);
  return v == nullptr || v->empty() ? nullptr : &v->front();
}

// Folds a missing header into an empty string; use firstValue where absence means something else,
// as it does for Content-Length.
std::string get(const http::Header& h, std::string_view name) {
  const std::string* v = firstValue(h, name);
  return v ? *v : std::string();
}

}  // namespace

// Returned by readFull when the stream ends before the first byte, as opposed to
// io::ErrUnexpectedEOF for an end part way through the buffer.
const Error ErrEOF = errors::New("EOF");

// Takes off at most one quote at each end, each tested by itself. The second test sees the view
// already shortened, so a lone quote becomes an empty string.
std::string trimEtag(std::string_view etag) {
  if (etag.starts_with('"')) etag.remove_prefix(1);
  if (etag.ends_with('"')) etag.remove_suffix(1);
  return std::string(etag);
}

http::Header extractObjMetadata(const http::Header& h) {
  static constexpr std::array<std::string_view, 13> kPrefixes = {"Content-Type",
                                                                 "Cache-Control",
                                                                 "Content-Encoding",
                                                                 "Content-Language",
                                                                 "Content-Disposition",
                                                                 "X-Amz-Storage-Class",
                                                                 "X-Amz-Object-Lock-Mode",
                                                                 "X-Amz-Object-Lock-Retain-Until-Date",
                                                                 "X-Amz-Object-Lock-Legal-Hold",
                                                                 "X-Amz-Website-Redirect-Location",
                                                                 "X-Amz-Server-Side-Encryption",
                                                                 "X-Amz-Tagging-Count",
                                                                 "X-Amz-Meta-"};
  http::Header out;
  for (const auto& [name, values] : h) {
    // Prefixes, not whole names: the server-side encryption entry also lets its longer key-id and
    // customer variants through, and the last entry any user key. The comparison is
    // case-sensitive, so it relies on names in the canonical form of the list.
    if (std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); })) {
      out[name] = values;
    }
  }
  return out;
}

bool isStandardHeader(std::string_view name) {
  static const std::array<std::string_view, 11> kStandard = {"content-type",
                                                             "cache-control",
                                                             "content-encoding",
                                                             "content-disposition",
                                                             "content-language",
                                                             "x-amz-website-redirect-location",
                                                             "x-amz-object-lock-mode",
                                                             "x-amz-metadata-directive",
                                                             "x-amz-object-lock-retain-until-date",
                                                             "expires",
                                                             "x-amz-replication-status"};
  // The list is in lower case, so folding the name makes the match independent of how the caller
  // wrote it.
  std::string l = lower(name);
  return std::find(kStandard.begin(), kStandard.end(), l) != kStandard.end();
}

bool isSSEHeader(std::string_view name) {
  // Compared with a lower-cased name, so each entry must be lower case too; that is why the one
  // ending in MD5 goes through lower.
  static const std::array<std::string, 6> kSSE = {"x-amz-server-side-encryption",
                                                  "x-amz-server-side-encryption-aws-kms-key-id",
                                                  "x-amz-server-side-encryption-context",
                                                  "x-amz-server-side-encryption-customer-algorithm",
                                                  "x-amz-server-side-encryption-customer-key",
                                                  lower("x-amz-server-side-encryption-customer-key-MD5")};
  std::string l = lower(name);
  return std::find(kSSE.begin(), kSSE.end(), l) != kSSE.end();
}

bool isAmzHeader(std::string_view name) {
  std::string l = lower(name);
  return l.starts_with("x-amz-meta-") || l.starts_with("x-amz-grant-") || l == "x-amz-acl" || isSSEHeader(name);
}

bool isStorageClassHeader(std::string_view name) { return vorerero::ascii::EqualFold(name, "X-Amz-Storage-Class"); }

// Keys that are already S3 or standard headers are set under their own name, and the rest become
// user metadata: "color" is sent as x-amz-meta-color, "Cache-Control" unchanged. A key that
// already starts with x-amz-meta- isn't prefixed twice.
void setMetadataHeaders(http::Header& h, const std::map<std::string, std::string>& meta) {
  for (const auto& [k, v] : meta) {
    if (isAmzHeader(k) || isStandardHeader(k) || isStorageClassHeader(k)) {
      http::HeaderSet(h, k, v);
    } else {
      http::HeaderSet(h, "x-amz-meta-" + k, v);
    }
  }
}

std::pair<Time, std::string> amzExpirationToExpiryDateRuleID(std::string_view value) {
  static const std::regex re(R"re(expiry-date="(.*?)", rule-id="(.*?)")re");
  // The match results point into the searched string, so this copy has to live until both groups
  // are read.
  std::string v(value);
  std::smatch m;
  // The result is both values or neither: if the date can't be parsed, the rule ID is dropped too.
  if (!std::regex_search(v, m, re)) return {Time{}, ""};
  auto t = http::ParseHTTPDate(m[1].str());
  if (!t) return {Time{}, ""};
  return {*t, m[2].str()};
}

std::string sum256Hex(std::string_view data) { return vorerero::encoding::HexEncode(vorerero::digest::SHA256(data)); }

std::string sumMD5Base64(std::string_view data) {
  return vorerero::encoding::Base64Encode(vorerero::digest::MD5(data));
}

// Strict about Content-Length, Last-Modified and the tag count, where bad text fails the whole
// conversion; an unreadable Expires or X-Amz-Expiration just leaves its fields unset.
Result<ObjectInfo> ToObjectInfo(const std::string& bucket, const std::string& object, const http::Header& h) {
  // Carries the request and host IDs of the response into the error, so a malformed reply can
  // still be traced on the server side.
  auto fail = [&](std::string message) -> Result<ObjectInfo> {
    return Unexpected(ErrorResponse{.Code = "InternalError",
                                    .Message = std::move(message),
                                    .BucketName = bucket,
                                    .Key = object,
                                    .RequestID = get(h, "X-Amz-Request-Id"),
                                    .HostID = get(h, "X-Amz-Id-2"),
                                    .Region = get(h, "X-Amz-Bucket-Region")});
  };
  ObjectInfo info;
  info.ETag = trimEtag(get(h, "ETag"));
  // Stays -1 when the reply has no Content-Length, which keeps an unknown size apart from an empty
  // object.
  info.Size = -1;
  if (const std::string* cl = firstValue(h, "Content-Length")) {
    auto n = parseInt(*cl);
    if (!n) return fail(fmt::format("Content-Length is not an integer, failed with {}", n.error().Message()));
    info.Size = *n;
  }
  auto modified = http::ParseHTTPDate(get(h, "Last-Modified"));
  if (!modified)
    return fail(fmt::format("Last-Modified time format is invalid, failed with {}", modified.error().Message()));
  info.LastModified = *modified;
  info.ContentType = trimSpace(get(h, "Content-Type"));
  if (info.ContentType.empty()) info.ContentType = "application/octet-stream";
  if (const std::string* e = firstValue(h, "Expires")) {
    if (auto t = http::ParseHTTPDate(*e)) info.Expires = *t;
  }
  info.Metadata = extractObjMetadata(h);
  for (const auto& [name, values] : info.Metadata) {
    // 11 is the length of "X-Amz-Meta-", so X-Amz-Meta-Color is stored as Color. Only the first
    // value goes into UserMetadata; Metadata keeps them all.
    if (name.starts_with("X-Amz-Meta-") && !values.empty()) info.UserMetadata[name.substr(11)] = values.front();
  }
  info.UserTags = s3utils::TagDecode(get(h, "X-Amz-Tagging"));
  if (const std::string* tc = firstValue(h, "X-Amz-Tagging-Count")) {
    auto n = parseInt(*tc);
    if (!n) return fail(fmt::format("x-amz-tagging-count is not an integer, failed with {}", n.error().Message()));
    info.UserTagCount = *n;
  }
  std::tie(info.Expiration, info.ExpirationRuleID) = amzExpirationToExpiryDateRuleID(get(h, "X-Amz-Expiration"));
  // Only the exact text "true" counts; a missing header or other spelling gives false.
  info.IsDeleteMarker = get(h, "X-Amz-Delete-Marker") == "true";
  info.VersionID = get(h, "X-Amz-Version-Id");
  info.ReplicationStatus = get(h, "X-Amz-Replication-Status");
  info.Key = object;
  return info;
}

// Reads until buf is full, however small the pieces the reader returns. The count is valid beside
// an error too: with a 10-byte buffer and 4 bytes left, the first call gives 4 and
// io::ErrUnexpectedEOF, the next 0 and ErrEOF. An empty buf returns 0 without an error and without
// touching the reader.
std::pair<size_t, Error> readFull(vorerero::io::Reader& r, std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    auto got = r.Read(buf.subspan(n));
    if (!got) {
      // The stream's own failure. A reply cut short fails with
      // io::ErrUnexpectedEOF, which callers read as a short last buffer:
      // wrapped, it stays a failure (errors::Is still finds it).
      Error err = got.error();
      // ErrEOF is wrapped for the same reason: bare, it would look like a stream that ended
      // normally.
      if (err == vorerero::io::ErrUnexpectedEOF || err == ErrEOF) err = errors::Errorf("stream failed: {}", err);
      return {n, err};
    }
    // A read of 0 bytes is the end of the stream; n tells whether it came before or after some
    // data.
    if (*got == 0) return {n, n > 0 ? vorerero::io::ErrUnexpectedEOF : ErrEOF};
    n += *got;
  }
  return {n, {}};
}

// The hook's Read is given the bytes just read, already in the buffer, and its count is ignored.
// If it fails, the whole read fails although the source has moved on. The end of the stream isn't
// passed to it.
Result<size_t> hookReader::Read(std::span<char> buf) {
  auto n = source_->Read(buf);
  if (!n) return n;
  if (*n > 0) {
    VORERERO_RETURN_IF_ERROR(hook_->Read(buf.first(*n)));
  }
  return n;
}

// Moves the source first and then the hook, passing over one that isn't a Seeker. If both seek,
// they must land on the same position, or the hook would see bytes that don't match its own. A
// failure at the hook leaves the source already moved.
Result<int64_t> hookReader::Seek(int64_t offset, int whence) {
  int64_t sourcePos = 0;
  if (auto* s = dynamic_cast<Seeker*>(source_)) {
    VORERERO_TRY(auto p, s->Seek(offset, whence));
    sourcePos = p;
  }
  if (auto* h = dynamic_cast<Seeker*>(hook_)) {
    VORERERO_TRY(auto p, h->Seek(offset, whence));
    if (p != sourcePos) {
      return Unexpected(errors::Errorf("hook seeker seeked {} bytes, expected source {} bytes", p, sourcePos));
    }
  }
  return sourcePos;
}

// Without a hook the source itself is returned and holder is left alone. Otherwise holder owns the
// wrapper and the result points into it, so holder must outlive each use of the returned reader.
vorerero::io::Reader* newHook(vorerero::io::Reader* source, vorerero::io::Reader* hook,
                              std::unique_ptr<hookReader>& holder) {
  if (hook == nullptr) return source;
  holder = std::make_unique<hookReader>(source, hook);
  return holder.get();
}

}  // namespace s3client
