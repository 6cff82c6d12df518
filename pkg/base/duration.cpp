/*
 * Parses a duration by repeatedly taking a number and its unit off the front of the text and
 * adding their product in nanoseconds. "1h30m" adds 3600e9 and 30 * 60e9, giving 5.4e12. The sign
 * is removed first and applied to the whole sum at the end.
 */
#include "pkg/base/duration.h"

#include <cctype>
#include <utility>

namespace vorerero {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" passes too, while a lone sign fails on the next
  // line.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // Digits on either side of the point are enough: ".5s" and "1.s" pass, ".s" does not.
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    static const std::pair<std::string_view, long double> units[] = {
        {"ns", 1},    {"us", 1e3L}, {"\xc2\xb5s", 1e3L}, {"\xce\xbcs", 1e3L},
        {"ms", 1e6L}, {"s", 1e9L},  {"m", 60e9L},        {"h", 3600e9L}};
    bool found = false;
    // Longest unit first: "ms" before "m".
    for (auto u : {units[0], units[1], units[2], units[3], units[4], units[5], units[6], units[7]}) {
      if (s.starts_with(u.first) && !(u.first == "m" && s.starts_with("ms"))) {
        total += v * u.second;
        s.remove_prefix(u.first.size());
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  // Checked before the cast, which is undefined for a value outside int64_t.
  if (total > 9.2e18L) return std::nullopt;
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -ns : ns;
}

}  // namespace vorerero
