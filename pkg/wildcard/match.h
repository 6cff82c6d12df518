// Glob matching of a flat name against a pattern: "*" stands for any run of
// characters (across "/" too), "?" for one character; every other character,
// "\", "[" and "]" included, stands for itself. Matching is by code point
// and exact (case matters).
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace vorerero::wildcard {

// True when name fits pattern. Allocates nothing: both texts are decoded as
// the match goes.
bool Match(std::string_view pattern, std::string_view name);

// As Match, but a "?" facing the end of the name matches nothing instead of
// failing; the rest of the pattern is then matched against the empty rest of
// the name ("a?" matches "a", "a?b" does not).
bool MatchSimple(std::string_view pattern, std::string_view name);

// The matcher under both, on code points. Runs in O(len(name) *
// len(pattern)) time at worst and allocates nothing.
bool deepMatchRune(std::span<const char32_t> name, std::span<const char32_t> pattern, bool simple);

// A pattern compiled to tokens: code points, or one of these two wildcards
// (outside the code-point range, so a literal "*" or "?" can stand in a
// pattern too, as text put in from a request must).
inline constexpr char32_t kAnyRun = 0x110000;
inline constexpr char32_t kAnyOne = 0x110001;

// Appends the tokens of a pattern text ("*" and "?" become the wildcards).
void AppendPatternTokens(std::vector<char32_t>& out, std::string_view pattern);
// Appends text that matches only itself.
void AppendLiteralTokens(std::vector<char32_t>& out, std::string_view text);
// Match (or MatchSimple with simple) of compiled tokens.
bool MatchTokens(std::span<const char32_t> tokens, std::string_view name, bool simple = false);

}  // namespace vorerero::wildcard
