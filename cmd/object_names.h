// Naming rules of the S3 layer: bucket names, object names and prefixes,
// the reserved and meta bucket names, and case-insensitive prefix tests.
#pragma once

#include <string>
#include <string_view>

namespace vorerero::cmd {

// The store's meta bucket and the two below it; valid bucket names although
// they break the general rules.
inline constexpr std::string_view dezodMetaBucket = ".vorerero.sys";
inline constexpr std::string_view dezodMetaMultipartBucket = ".vorerero.sys/multipart";
inline constexpr std::string_view dezodMetaTmpBucket = ".vorerero.sys/tmp";
// No client bucket may bear this name.
inline constexpr std::string_view dezodReservedBucket = "vorerero";

// Object names and prefixes are at most this many bytes.
inline constexpr size_t maxObjectNameLength = 1024;

// 3 to 63 bytes of dot-separated labels of a-z, 0-9 and "-" (no label empty
// or starting or ending with "-"), not four all-digit labels; or a meta
// bucket name.
bool IsValidBucketName(std::string_view bucket);
// Not empty, not starting or ending with "/", and a valid prefix.
bool IsValidObjectName(std::string_view object);
// Valid UTF-8 of at most 1024 bytes, no backslash, no "." or ".." path
// component. The empty prefix is valid.
bool IsValidObjectPrefix(std::string_view prefix);

// Prefix and suffix tests after full Unicode lower-casing of both strings.
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// Unicode simple lower-casing; invalid UTF-8 bytes become U+FFFD.
std::string toLowerUnicode(std::string_view s);

// A directory entry that is no client bucket: one trailing "/" removed, a
// name the S3 client's bucket-name check refuses (strict or relaxed), the
// meta bucket or the reserved bucket.
bool isReservedOrInvalidBucket(std::string_view bucketEntry, bool strict);
// True only for "vorerero".
bool isDezodReservedBucket(std::string_view bucket);

}  // namespace vorerero::cmd
