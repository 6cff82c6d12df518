// Text encodings of bytes: hex, base64 (standard and URL-safe, padded or
// raw) and base32 in the extended-hex alphabet of RFC 4648; UTF-8 validity.
#pragma once

#include <cstddef>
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

// The length of the well-formed UTF-8 sequence starting at s[i] (no
// overlong form, surrogate or code point beyond U+10FFFF), or 0.
// REQUIRES: i < s.size().
size_t UTF8SequenceLen(std::string_view s, size_t i);

}  // namespace vorerero::encoding
