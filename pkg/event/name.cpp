/*
 * Maps event names to their S3 texts and back through one table indexed by the enum's value; the
 * JSON functions use the same two conversions.
 */
#include "pkg/event/name.h"

#include <array>
#include <nlohmann/json.hpp>

#include "pkg/event/errors.h"

namespace vorerero::event {

namespace {

// The position of a text is the value of its Name, so both must change together. Index 0 belongs
// to NoName.
constexpr std::array<std::string_view, 11> kTexts = {
    "",
    "s3:ObjectAccessed:*",
    "s3:ObjectAccessed:Get",
    "s3:ObjectAccessed:Head",
    "s3:ObjectCreated:*",
    "s3:ObjectCreated:CompleteMultipartUpload",
    "s3:ObjectCreated:Copy",
    "s3:ObjectCreated:Post",
    "s3:ObjectCreated:Put",
    "s3:ObjectRemoved:*",
    "s3:ObjectRemoved:Delete",
};

}  // namespace

std::string String(Name n) {
  // A negative value becomes a huge index, so the one bound check below covers it too.
  auto i = static_cast<size_t>(n);
  return i < kTexts.size() ? std::string(kTexts[i]) : std::string();
}

std::vector<Name> Expand(Name n) {
  switch (n) {
    case ObjectAccessedAll:
      return {ObjectAccessedGet, ObjectAccessedHead};
    case ObjectCreatedAll:
      return {ObjectCreatedCompleteMultipartUpload, ObjectCreatedCopy, ObjectCreatedPost, ObjectCreatedPut};
    case ObjectRemovedAll:
      return {ObjectRemovedDelete};
    default:
      // NoName also comes back as itself.
      return {n};
  }
}

Result<Name> ParseName(std::string_view s) {
  // Starts at 1, so an empty text is an error and not NoName.
  for (size_t i = 1; i < kTexts.size(); ++i) {
    if (kTexts[i] == s) return static_cast<Name>(i);
  }
  return Unexpected(ErrInvalidEventName{.Name = std::string(s)});
}

void to_json(nlohmann::json& j, Name n) { j = String(n); }

Result<Name> NameFromJSON(const nlohmann::json& j) {
  if (!j.is_string()) return Unexpected(errors::New("event name must be a JSON string"));
  return ParseName(j.get<std::string>());
}

}  // namespace vorerero::event
