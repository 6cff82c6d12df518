#include "pkg/wildcard/match.h"

#include "pkg/base/utf8.h"

namespace vorerero::wildcard {

namespace {

// Cursors over the two sides: at(i, w) gives the token at i and its width.
struct RuneSpan {
  std::span<const char32_t> s;
  size_t size() const { return s.size(); }
  char32_t at(size_t i, size_t& w) const {
    w = 1;
    return s[i];
  }
};

// A pattern text: "*" and "?" are the wildcards.
struct PatternText {
  std::string_view s;
  size_t size() const { return s.size(); }
  char32_t at(size_t i, size_t& w) const {
    char32_t r = utf8::DecodeRune(s.substr(i), w);
    return r == U'*' ? kAnyRun : r == U'?' ? kAnyOne : r;
  }
};

struct NameText {
  std::string_view s;
  size_t size() const { return s.size(); }
  char32_t at(size_t i, size_t& w) const { return utf8::DecodeRune(s.substr(i), w); }
};

// Greedy matching that remembers only the last star: when the text after it
// stops fitting, the star takes one more code point and the text is tried
// again from there. Earlier stars never need to be revisited, since the last
// one can absorb whatever they would have, so there is no exponential
// backtracking.
template <class Name, class Pattern>
bool deepMatch(const Name& name, const Pattern& pattern, bool simple) {
  size_t i = 0, j = 0;
  const size_t none = pattern.size();
  size_t starJ = none, starI = 0;  // starJ == none: no star seen
  size_t pw = 0, nw = 0;
  while (i < name.size()) {
    char32_t p = j < pattern.size() ? pattern.at(j, pw) : 0;
    if (j < pattern.size() && p == kAnyRun) {
      starJ = j;
      j += pw;
      starI = i;
      continue;
    }
    char32_t n = name.at(i, nw);
    if (j < pattern.size() && (p == kAnyOne || p == n)) {
      i += nw;
      j += pw;
    } else if (starJ != none) {
      size_t sw = 0;
      pattern.at(starJ, sw);
      j = starJ + sw;
      name.at(starI, nw);
      starI += nw;
      i = starI;
    } else {
      return false;
    }
  }
  // The name is used up: stars take nothing, and in the simple mode so does
  // a "?".
  while (j < pattern.size()) {
    char32_t p = pattern.at(j, pw);
    if (p != kAnyRun && !(simple && p == kAnyOne)) break;
    j += pw;
  }
  return j == pattern.size();
}

// deepMatchRune's pattern: plain code points where "*" and "?" are wildcards.
struct RunePattern {
  std::span<const char32_t> s;
  size_t size() const { return s.size(); }
  char32_t at(size_t i, size_t& w) const {
    w = 1;
    return s[i] == U'*' ? kAnyRun : s[i] == U'?' ? kAnyOne : s[i];
  }
};

}  // namespace

bool deepMatchRune(std::span<const char32_t> name, std::span<const char32_t> pattern, bool simple) {
  return deepMatch(RuneSpan{name}, RunePattern{pattern}, simple);
}

bool Match(std::string_view pattern, std::string_view name) {
  return deepMatch(NameText{name}, PatternText{pattern}, false);
}

bool MatchSimple(std::string_view pattern, std::string_view name) {
  return deepMatch(NameText{name}, PatternText{pattern}, true);
}

void AppendPatternTokens(std::vector<char32_t>& out, std::string_view pattern) {
  PatternText p{pattern};
  for (size_t i = 0, w = 0; i < pattern.size(); i += w) out.push_back(p.at(i, w));
}

void AppendLiteralTokens(std::vector<char32_t>& out, std::string_view text) {
  NameText t{text};
  for (size_t i = 0, w = 0; i < text.size(); i += w) out.push_back(t.at(i, w));
}

bool MatchTokens(std::span<const char32_t> tokens, std::string_view name, bool simple) {
  return deepMatch(NameText{name}, RuneSpan{tokens}, simple);
}

}  // namespace vorerero::wildcard
