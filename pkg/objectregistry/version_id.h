// Version ids: the modification time of a version (nanoseconds, a
// little-endian signed 64-bit integer) in URL-safe unpadded base64, always
// 11 characters. They carry no order of their own: versions are ordered by
// mod_time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::objectregistry {

// The version id of o's ModTime.
Result<std::string> generateObjectVersionID(const ObjectInfo& o);
// The ModTime of a version id: the decoder's error for text that is not
// URL-safe unpadded base64, ErrInvalidModTime for fewer than 8 bytes.
Result<int64_t> decodeVersionID(std::string_view id);

// The version id a caller names the null version by.
inline constexpr std::string_view kNullVersionID = "null";
// The stored version id a caller's id addresses ("null" is the empty one).
inline std::string storedVersionID(std::string_view id) { return id == kNullVersionID ? "" : std::string(id); }

}  // namespace vorerero::objectregistry
