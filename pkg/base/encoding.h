// Text encodings of bytes: hex, base64 (standard and URL-safe, padded or
// raw) and base32 in the extended-hex alphabet of RFC 4648.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::encoding {

extern const Error ErrInvalidEncoding;

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case; fails on odd length or a non-hex digit.
Result<std::string> HexDecode(std::string_view text);

enum class Base64Alphabet { kStd, kURL };
enum class Padding { kPadded, kRaw };

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStd,
                         Padding padding = Padding::kPadded);
// Strict: the alphabet and padding must match; trailing bits must be zero.
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStd,
                                 Padding padding = Padding::kPadded);

// Base32 "0123456789ABCDEFGHIJKLMNOPQRSTUV" (RFC 4648 section 7).
std::string Base32HexEncode(std::string_view bytes, Padding padding = Padding::kPadded);
Result<std::string> Base32HexDecode(std::string_view text, Padding padding = Padding::kPadded);

}  // namespace vorerero::encoding
