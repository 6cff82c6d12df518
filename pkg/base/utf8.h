// UTF-8 decoding with the usual replacement rule: a byte that does not start
// a valid sequence (overlong forms, surrogates and values past U+10FFFF
// included) decodes as U+FFFD and counts one byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorerero::utf8 {

inline constexpr char32_t RuneError = 0xFFFD;

// The code point at the start of s and its byte width (0 for empty s).
inline char32_t DecodeRune(std::string_view s, size_t& width) {
  if (s.empty()) {
    width = 0;
    return RuneError;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  width = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return RuneError;
    width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return RuneError;
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return RuneError;
    width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return RuneError;
    char32_t r =
        (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return RuneError;
    width = 4;
    return r;
  }
  return RuneError;
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// True when every byte of s belongs to a valid sequence.
inline bool Valid(std::string_view s) {
  while (!s.empty()) {
    size_t w;
    char32_t r = DecodeRune(s, w);
    if (r == RuneError && w == 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

// The code points of s (invalid bytes as U+FFFD).
inline std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t w;
    out.push_back(DecodeRune(s, w));
    s.remove_prefix(w);
  }
  return out;
}

}  // namespace vorerero::utf8
