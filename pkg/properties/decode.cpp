/*
 * Converts the text stored under a key into a string, a list, an integer or a boolean. The readers
 * share one path: an absent key with a default returns that default unconverted, otherwise raw
 * fetches the text or makes the missing-key error, and the reader converts what it got. A key with
 * empty text counts as present, so its default is not used.
 */
#include "pkg/properties/decode.h"

#include <fmt/format.h>

#include <charconv>

#include "pkg/base/ascii.h"

namespace vorerero::properties {

namespace {

Result<std::string> raw(const Properties& p, std::string_view key, bool hasDefault) {
  if (auto v = p.Get(key)) return *v;
  if (hasDefault) return std::string();
  return Unexpected(errors::Errorf("missing required key {}", key));
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower(std::string_view s) { return ascii::ToLower(s); }

}  // namespace

Result<std::string> String(const Properties& p, std::string_view key, std::optional<std::string> def) {
  if (!p.Get(key) && def) return *def;
  return raw(p, key, false);
}

Result<std::vector<std::string>> List(const Properties& p, std::string_view key,
                                      std::optional<std::vector<std::string>> def) {
  if (!p.Get(key) && def) return *def;
  VORERERO_TRY(std::string v, raw(p, key, false));
  std::vector<std::string> out;
  std::string_view rest = v;
  while (true) {
    size_t semi = rest.find(';');
    // At the last entry semi is npos and substr takes the whole remainder, so text without ";"
    // gives one entry.
    std::string_view entry = trimSpace(rest.substr(0, semi));
    if (!entry.empty()) out.emplace_back(entry);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

Result<int64_t> Int64(const Properties& p, std::string_view key, std::optional<int64_t> def) {
  if (!p.Get(key) && def) return *def;
  VORERERO_TRY(std::string v, raw(p, key, false));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so "4x" yields 4 with end short of the
  // text; comparing end rejects it. Leading white space or a "+" fails too.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
    return Unexpected(errors::Errorf("{}: invalid integer {:?}", key, v));
  }
  return n;
}

Result<bool> Bool(const Properties& p, std::string_view key, std::optional<bool> def) {
  if (!p.Get(key) && def) return *def;
  VORERERO_TRY(std::string v, raw(p, key, false));
  std::string l = lower(v);
  return l == "1" || l == "true" || l == "yes" || l == "on";
}

}  // namespace vorerero::properties
