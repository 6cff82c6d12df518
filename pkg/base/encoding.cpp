/*
 * Converts bytes to and from hex, base64 and base32hex text, and measures UTF-8 sequences. Both
 * base64 and base32hex go through one pair of bit-buffer routines, which differ only in alphabet,
 * bits per character and characters per group. The decoders look characters up in tables built at
 * compile time and return ErrInvalidEncoding for whatever input they refuse.
 */
#include "pkg/base/encoding.h"

#include <array>
#include <cstdint>

namespace vorerero::encoding {

const Error ErrInvalidEncoding = errors::New("illegal data in encoded input");

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex32[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(const char* alphabet, int size) {
  DecodeTable t{};
  // -1 marks a character outside the alphabet; 0 cannot, as it is the value of the first
  // character.
  for (auto& v : t) v = -1;
  for (int i = 0; i < size; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStd64Table = MakeTable(kStd64, 64);
constexpr DecodeTable kURL64Table = MakeTable(kURL64, 64);
constexpr DecodeTable kHex32Table = MakeTable(kHex32, 32);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Generic radix-2^bits codec over groups of `group` input bytes.
std::string EncodeBits(std::string_view bytes, const char* alphabet, int bits, size_t group_chars, Padding padding) {
  std::string out;
  uint32_t buffer = 0;
  int have = 0;
  for (unsigned char c : bytes) {
    // Old bits fall off the top harmlessly: fewer than `bits` are still pending here, so at most
    // 13 of the 32 matter.
    buffer = (buffer << 8) | c;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(buffer >> have) & ((1u << bits) - 1)]);
    }
  }
  // Fills the last character with zero bits on the right. "f" is 01100110: 011001 gives 'Z', then
  // the remaining 10 becomes 100000, 'g'.
  if (have > 0) out.push_back(alphabet[(buffer << (bits - have)) & ((1u << bits) - 1)]);
  if (padding == Padding::kPadded) {
    while (out.size() % group_chars != 0) out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBits(std::string_view text, const DecodeTable& table, int bits, size_t group_chars,
                               Padding padding) {
  if (padding == Padding::kPadded) {
    if (text.size() % group_chars != 0) return Unexpected(ErrInvalidEncoding);
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // A whole group of padding encodes nothing, so "====" is refused.
    if (pad >= group_chars) return Unexpected(ErrInvalidEncoding);
    text.remove_suffix(pad);
  }
  // A trailing group of chars must be one that an encoder can produce.
  const size_t tail = text.size() % group_chars;
  const size_t tail_bits = tail * bits;
  // Leftover bits beyond whole bytes must be fewer than one character holds, or the last character
  // was needless. In base64 a tail of 1 leaves 6 and fails, while 2 leaves 4 and 3 leaves 2. In
  // base32 tails of 1, 3 and 6 fail.
  if (tail != 0 && (tail_bits % 8 >= static_cast<size_t>(bits))) return Unexpected(ErrInvalidEncoding);
  std::string out;
  out.reserve(text.size() * bits / 8);
  uint32_t buffer = 0;
  int have = 0;
  for (char ch : text) {
    int v = table[static_cast<unsigned char>(ch)];
    // Also catches '=' in the middle of padded text, or anywhere in raw text.
    if (v < 0) return Unexpected(ErrInvalidEncoding);
    buffer = (buffer << bits) | static_cast<uint32_t>(v);
    have += bits;
    // One test is enough, since a character adds at most 6 bits and cannot complete two bytes.
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((buffer >> have) & 0xff));
    }
  }
  // The unused low bits must be zero, so each byte string has a single accepted text: "Zg=="
  // decodes, but "Zh==" leaves 0001 and fails.
  if (have > 0 && (buffer & ((1u << have) - 1)) != 0) return Unexpected(ErrInvalidEncoding);
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[c >> 4];
    out[2 * i + 1] = kHexDigits[c & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Unexpected(ErrInvalidEncoding);
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Unexpected(ErrInvalidEncoding);
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, Padding padding) {
  // Four characters of 6 bits carry three bytes.
  return EncodeBits(bytes, alphabet == Base64Alphabet::kStd ? kStd64 : kURL64, 6, 4, padding);
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, Padding padding) {
  return DecodeBits(text, alphabet == Base64Alphabet::kStd ? kStd64Table : kURL64Table, 6, 4, padding);
}

std::string Base32HexEncode(std::string_view bytes, Padding padding) {
  // Eight characters of 5 bits carry five bytes.
  return EncodeBits(bytes, kHex32, 5, 8, padding);
}

Result<std::string> Base32HexDecode(std::string_view text, Padding padding) {
  return DecodeBits(text, kHex32Table, 5, 8, padding);
}

size_t UTF8SequenceLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte, or 0xF8 and above, cannot start a sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC builds 0x2, 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // A value that fits a shorter form is overlong; C0 80, for instance, yields 0 in two bytes.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace vorerero::encoding
