#include "pkg/wildcard/match.h"

#include <vector>

#include "pkg/base/utf8.h"

namespace vorerero::wildcard {

namespace {

bool match(std::string_view pattern, std::string_view name, bool simple) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  std::vector<char32_t> n = utf8::Runes(name);
  std::vector<char32_t> p = utf8::Runes(pattern);
  return deepMatchRune(n, p, simple);
}

}  // namespace

// Greedy matching that remembers only the last star: when the text after it
// stops fitting, the star takes one more code point and the text is tried
// again from there. Earlier stars never need to be revisited, since the last
// one can absorb whatever they would have, so there is no exponential
// backtracking.
bool deepMatchRune(std::span<const char32_t> name, std::span<const char32_t> pattern, bool simple) {
  size_t i = 0, j = 0;
  size_t starJ = pattern.size(), starI = 0;  // starJ == size: no star seen
  while (i < name.size()) {
    if (j < pattern.size() && pattern[j] == U'*') {
      starJ = j++;
      starI = i;
    } else if (j < pattern.size() && (pattern[j] == U'?' || pattern[j] == name[i])) {
      ++i;
      ++j;
    } else if (starJ != pattern.size()) {
      j = starJ + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  // The name is used up: stars take nothing, and in the simple mode so does
  // a "?".
  while (j < pattern.size() && (pattern[j] == U'*' || (simple && pattern[j] == U'?'))) ++j;
  return j == pattern.size();
}

bool Match(std::string_view pattern, std::string_view name) { return match(pattern, name, false); }

bool MatchSimple(std::string_view pattern, std::string_view name) { return match(pattern, name, true); }

}  // namespace vorerero::wildcard
