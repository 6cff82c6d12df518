/*
 * Reads a whole string as a decimal int64; std::from_chars rejects a leading plus, so that is
 * removed first.
 */
#include "cmd/parse_int.h"

#include <charconv>

namespace vorerero::cmd {

std::optional<int64_t> parseInt64(std::string_view v) {
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    // Otherwise "+-5" would be read as -5.
    if (v.starts_with('-')) return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Stopping before the end means trailing characters, as in "12a".
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace vorerero::cmd
