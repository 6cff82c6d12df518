// Small text helpers of the signature parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/ascii.h"

namespace vorerero::cmd::authtext {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Split at every sep; an empty text gives one empty part.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

inline std::string lower(std::string_view s) { return ascii::ToLower(s); }

}  // namespace vorerero::cmd::authtext
