/*
 * Turns B2 replies into the object layer's typed errors. b2ToObjectError works out from the number
 * of names what each one means, then gives a bad_request about an upload to ParseBadRequestError
 * and other replies to byCode. An empty result from the parser means the text was not recognised,
 * and the original error is returned in its place. No state is kept between calls.
 */
#include "cmd/gateway/b2/object_errors.h"

#include <cctype>
#include <charconv>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/b2/b2_client.h"

namespace vorerero::cmd::b2 {

namespace {

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The third field of s split at every single space ("" when none).
std::string_view thirdField(std::string_view s) {
  // Each pass drops one field and its space: "part number 2 is" becomes "number 2 is", then "2
  // is".
  for (int i = 0; i < 2; ++i) {
    const size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return {};
    s.remove_prefix(sp + 1);
  }
  return s.substr(0, s.find(' '));
}

Error byCode(const ServiceError& se, const Error& err, const std::string& bucket, const std::string& object) {
  const std::string& code = se.Code;
  if (code == "duplicate_bucket_name") return BucketAlreadyOwnedByYou{.Bucket = bucket, .Object = {}};
  if (code == "bad_request") {
    // The most specific name decides: once an object is given, the text is not looked at, even if
    // it speaks of bucketName.
    if (!object.empty()) return ObjectNameInvalid{.Bucket = bucket, .Object = object};
    if (!bucket.empty()) {
      if (se.Text == "bucketName must be at least 6 characters long" ||
          se.Text == "bucketName can be at most 50 characters long") {
        return BucketNameInvalid{.Bucket = bucket, .Object = {}};
      }
      return BucketNotFound{.Bucket = bucket, .Object = {}};
    }
    return err;
  }
  if (code == "bad_json") {
    if (!object.empty()) return ObjectNameInvalid{.Bucket = bucket, .Object = object};
    if (!bucket.empty()) return BucketNameInvalid{.Bucket = bucket, .Object = {}};
    return err;
  }
  if (code == "bad_bucket_id") return BucketNotFound{.Bucket = bucket, .Object = {}};
  if (code == "file_not_present" || code == "not_found") return ObjectNotFound{.Bucket = bucket, .Object = object};
  if (code == "cannot_delete_non_empty_bucket") return BucketNotEmpty{.Bucket = bucket, .Object = {}};
  return err;
}

}  // namespace

Error b2ToObjectError(const Error& err, std::initializer_list<std::string_view> names) {
  if (!err) return {};
  const auto* se = errors::As<ServiceError>(err);
  if (se == nullptr || se->StatusCode == 0) return err;
  const auto* it = names.begin();
  const std::string bucket = names.size() >= 1 ? std::string(it[0]) : std::string();
  const std::string object = names.size() == 2 ? std::string(it[1]) : std::string();
  const std::string uploadID = names.size() == 3 ? std::string(it[2]) : std::string();
  // Three names come from calls on an upload whose bucket was already
  // found: a bad request there is about the upload or its parts, never a
  // missing bucket.
  Error out = !uploadID.empty() && se->Code == "bad_request" ? ParseBadRequestError(se->Text, uploadID, {})
                                                             : byCode(*se, err, bucket, object);
  // Without this, a text the parser does not know would come back as an empty error, which means
  // success.
  if (!out) out = err;
  // Runs after the mapping and overrides it, whatever the code was.
  if (!uploadID.empty() && se->Text.find("No active upload for") != std::string::npos) {
    return InvalidUploadID{.UploadID = uploadID};
  }
  return out;
}

Error ParseBadRequestError(std::string_view message, const std::string& uploadID,
                           const std::vector<CompletePart>& parts) {
  const std::string msg = lowerTrimmed(message);
  if (msg.find("part number") != std::string::npos && msg.find("smaller than") != std::string::npos) {
    const std::string_view field = thirdField(msg);
    int64_t n = 0;
    // Parsing stops at the first non-digit, so "2," still gives 2; "x" or a number too large for
    // int64_t gives 0.
    if (std::from_chars(field.data(), field.data() + field.size(), n).ec != std::errc()) n = 0;
    // The size is not read from the message, so it stays -1; the ETag stays empty unless the
    // caller's list holds part n.
    PartTooSmall e{.PartSize = -1, .PartNumber = n, .PartETag = {}};
    for (const CompletePart& p : parts) {
      if (p.PartNumber == n) {
        e.PartETag = p.ETag;
        break;
      }
    }
    return e;
  }
  // msg is already in lower case, so this also finds "fileId".
  if (msg.find("fileid") != std::string::npos &&
      (msg.find("bad") != std::string::npos || msg.find("invalid") != std::string::npos)) {
    return InvalidUploadID{.UploadID = uploadID};
  }
  return {};
}

}  // namespace vorerero::cmd::b2
