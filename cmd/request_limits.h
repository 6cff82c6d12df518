// Limits and small checks of upload requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/http/header.h"

namespace vorerero::cmd {

inline constexpr int64_t globalMaxPartSize = int64_t{5} << 30;  // 5 GiB
inline constexpr int64_t globalMaxPartID = 10000;

// True when size is larger than 5 GiB.
inline bool isMaxAllowedPartSize(int64_t size) { return size > globalMaxPartSize; }
// True when partID is larger than 10000.
inline bool isMaxPartID(int64_t partID) { return partID > globalMaxPartID; }
// "STANDARD" and "REDUCED_REDUNDANCY", exactly.
inline bool isValidStorageClassMeta(std::string_view sc) { return sc == "STANDARD" || sc == "REDUCED_REDUNDANCY"; }

// The decoded "Content-Md5" digest: empty without the header, an error for
// an empty value or one that is not standard padded base64. The length is
// not checked here.
Result<std::string> checkValidMD5(const http::Header& h);

}  // namespace vorerero::cmd
