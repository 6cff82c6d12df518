#include "cmd/s3api/request_names.h"

#include "cmd/object_names.h"
#include "cmd/s3api/object_request.h"
#include "pkg/base/utf8.h"
#include "pkg/policy/condition/key.h"

namespace vorerero::cmd {

namespace {

// libpq ends a text parameter at its first NUL and the index refuses bytes
// that are not UTF-8: such a name would reach another row than the one
// authorized, or fail deep down.
bool isNameText(std::string_view s) { return s.find('\0') == std::string_view::npos && utf8::Valid(s); }

// A condition holds when any of its values matches, while handlers read one
// header line: the headers a condition key names must come once.
bool conditionHeaderRepeated(const http::Header& h) {
  constexpr std::string_view s3Prefix = "s3:";
  for (std::string_view key : policy::condition::SupportedKeys) {
    if (!key.starts_with("s3:x-amz-")) continue;
    auto it = h.find(key.substr(s3Prefix.size()));
    if (it != h.end() && it->second.size() > 1) return true;
  }
  return false;
}

std::string_view varOf(const http::Request& r, const std::string& name) {
  auto it = r.Vars.find(name);
  return it == r.Vars.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

APIErrorCode checkBucketNameText(std::string_view bucket) {
  return isNameText(bucket) ? ErrNone : ErrInvalidBucketName;
}

APIErrorCode checkObjectKeyText(std::string_view key) {
  if (!isNameText(key)) return ErrInvalidObjectKey;
  return key.size() > maxObjectNameLength ? ErrKeyTooLong : ErrNone;
}

APIErrorCode checkParameterText(std::string_view text) { return isNameText(text) ? ErrNone : ErrInvalidQueryText; }

APIErrorCode checkRequestNames(const http::Request& r) {
  // Listings, conditions and routes read the first value while conditions
  // see them all: a second one is refused, as S3 does.
  for (const auto& [key, values] : r.URL.Query()) {
    if (values.size() > 1) return ErrRepeatedQueryParameter;
    if (checkParameterText(key) != ErrNone || checkParameterText(values.front()) != ErrNone) {
      return ErrInvalidQueryText;
    }
  }
  if (conditionHeaderRepeated(r.Header)) return ErrRepeatedConditionHeader;
  if (APIErrorCode code = checkBucketNameText(varOf(r, "bucket")); code != ErrNone) return code;
  if (r.Vars.contains("object")) {
    if (APIErrorCode code = checkObjectKeyText(varOf(r, "object")); code != ErrNone) return code;
  }
  if (r.Header.contains("X-Amz-Copy-Source")) {
    const BucketObjectVersion src = copySourceOf(r);
    if (APIErrorCode code = checkBucketNameText(src.bucket); code != ErrNone) return code;
    if (APIErrorCode code = checkObjectKeyText(src.object); code != ErrNone) return code;
    if (APIErrorCode code = checkParameterText(src.versionID); code != ErrNone) return code;
  }
  return ErrNone;
}

}  // namespace vorerero::cmd
