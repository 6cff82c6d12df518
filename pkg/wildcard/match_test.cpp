/*
 * Tests the matcher with a table of fixed cases for both modes, with long star patterns, with
 * random input and with compiled tokens. The random test compares it with a slow recursive
 * reference that works on code points, so each input is also encoded as UTF-8 to reach the text
 * and token functions. All of them must give the reference's answer.
 */
#include "pkg/wildcard/match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/base/utf8.h"

namespace vorerero::wildcard {
namespace {

// The definition, written as plain recursion (exponential on hostile
// patterns): the reference the fast matcher must agree with.
bool reference(std::span<const char32_t> name, std::span<const char32_t> pattern, bool simple) {
  while (!pattern.empty()) {
    if (pattern[0] == U'*') {
      // The star takes nothing and the pattern moves on, or it takes one character and stays. For
      // "*b" against "ab", taking nothing leaves "b" against "ab", which fails; taking the "a"
      // leaves "*b" against "b", which fits.
      return reference(name, pattern.subspan(1), simple) ||
             (!name.empty() && reference(name.subspan(1), pattern, simple));
    }
    if (pattern[0] == U'?') {
      if (name.empty()) {
        if (!simple) return false;
        pattern = pattern.subspan(1);
        // Skips the step below that drops a character from the name, since an empty span has none
        // to drop.
        continue;
      }
    } else if (name.empty() || name[0] != pattern[0]) {
      return false;
    }
    name = name.subspan(1);
    pattern = pattern.subspan(1);
  }
  // The pattern is used up, so characters left in the name mean no match.
  return name.empty();
}

TEST(Match, Table) {
  struct Case {
    std::string pattern, name;
    bool full, simple;
  };
  const std::vector<Case> cases = {
      {"", "", true, true},
      {"", "a", false, false},
      {"*", "", true, true},
      {"*", "a/b", true, true},
      {"a*z", "a/b/z", true, true},
      {"a*", "a", true, true},
      {"*z", "za", false, false},
      {"?", "\xc3\xa9", true, true},  // one two-byte character
      {"??", "\xc3\xa9", false, true},
      {"A*", "abc", false, false},
      {"a ", "a", false, false},
      {"a?", "a", false, true},
      {"a?", "ab", true, true},
      {"a?", "abc", false, false},
      {"a?b", "a", false, false},
      {"a?*", "a", false, true},
      {"**", "abc", true, true},
      {"a**b", "axxb", true, true},
      {"a**b", "axxc", false, false},
      {"[a]", "a", false, false},
      {"[a]", "[a]", true, true},
      {"a\\*", "a\\bc", true, true},
      {"arn:aws:s3:::bucket/*", "arn:aws:s3:::bucket/a/b", true, true},
      {"s3:Get*", "s3:GetObject", true, true},
      {"s3:Get*", "s3:PutObject", false, false},
      {"*.jpg", "images/x.jpg", true, true},
      {"images/*.jpg", "images/x.png", false, false},
      {"a\xff*",
       "a\xfe"
       "b",
       true, true},  // invalid bytes are both U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.full) << c.pattern << " ~ " << c.name;
    EXPECT_EQ(MatchSimple(c.pattern, c.name), c.simple) << c.pattern << " ~ " << c.name;
  }
}

TEST(Match, HostilePatternsAnswerAtOnce) {
  // With 200 stars, plain recursion would try a huge number of ways to split the name among them.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "a*";
  const std::string name(5000, 'a');
  EXPECT_FALSE(Match(many + "b", name));
  EXPECT_TRUE(Match(many, name));
  // From most starting points all 300 letters fit before the "b" fails, so the star is retried
  // thousands of times, each with a long comparison.
  EXPECT_FALSE(MatchSimple("*" + std::string(300, 'a') + "b", name));
  // The last star has to leave one character for the "?": 200 go to the letters, 4799 to that star
  // and 1 to the "?".
  EXPECT_TRUE(Match(many + "?", name));
}

TEST(Match, AgreesWithTheDefinitionOnRandomInput) {
  // The fixed seed gives the same inputs on each run, so the k of a failure can be found again.
  std::mt19937 rng(42);
  const std::u32string alphabet = U"ab*?";
  auto random = [&](size_t maxLen, bool pattern) {
    std::u32string s(rng() % (maxLen + 1), U'a');
    // Names use only "a" and "b", the first two letters; the wildcards appear in patterns alone.
    for (auto& c : s) c = alphabet[rng() % (pattern ? 4 : 2)];
    return s;
  };
  for (int k = 0; k < 20000; ++k) {
    // At most 8 characters each, which keeps the exponential reference quick.
    std::u32string p = random(8, true), n = random(8, false);
    for (bool simple : {false, true}) {
      ASSERT_EQ(deepMatchRune(n, p, simple), reference(n, p, simple)) << "simple=" << simple << " k=" << k;
      std::string pt, nt;
      for (char32_t c : p) utf8::AppendRune(pt, c);
      for (char32_t c : n) utf8::AppendRune(nt, c);
      std::vector<char32_t> tokens;
      AppendPatternTokens(tokens, pt);
      ASSERT_EQ(simple ? MatchSimple(pt, nt) : Match(pt, nt), reference(n, p, simple)) << "k=" << k;
      ASSERT_EQ(MatchTokens(tokens, nt, simple), reference(n, p, simple)) << "k=" << k;
    }
  }
}

// Text put into a compiled pattern as a literal never acts as a wildcard.
TEST(MatchTokens, LiteralTextMatchesOnlyItself) {
  struct Case {
    std::string before, literal, after, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"home/", "*", "/x", "home/*/x", true},      {"home/", "*", "/x", "home/bob/x", false},
      {"home/", "a?", "/*", "home/ab/x", false},   {"home/", "a?", "/*", "home/a?/x", true},
      {"", "\xc3\xa9", "*", "\xc3\xa9tude", true},
  };
  for (const Case& c : cases) {
    std::vector<char32_t> tokens;
    AppendPatternTokens(tokens, c.before);
    AppendLiteralTokens(tokens, c.literal);
    AppendPatternTokens(tokens, c.after);
    EXPECT_EQ(MatchTokens(tokens, c.name), c.match) << c.before << c.literal << c.after << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace vorerero::wildcard
