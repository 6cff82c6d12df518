// ASCII helpers for protocol text (header names and values, tokens, schemes,
// hosts). Only the 26 ASCII letters change case; every other byte, UTF-8
// included, is compared as it is. Nothing here depends on the C locale,
// unlike std::tolower, which a process's setlocale would change.
#pragma once

#include <string>
#include <string_view>

namespace vorerero::ascii {

// s without leading and trailing blanks and tabs (HTTP's optional white
// space).
inline std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// a and b equal apart from the case of ASCII letters.
inline constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// s starts (ends) with prefix (suffix), apart from the case of ASCII letters.
inline constexpr bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}
inline constexpr bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace vorerero::ascii
