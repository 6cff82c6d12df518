// Glob matching of a flat name against a pattern: "*" stands for any run of
// characters (across "/" too), "?" for one character; every other character,
// "\", "[" and "]" included, stands for itself. Matching is by code point
// and exact (case matters).
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string_view>

namespace vorerero::wildcard {

// True when name fits pattern.
bool Match(std::string_view pattern, std::string_view name);

// As Match, but a "?" facing the end of the name matches nothing instead of
// failing; the rest of the pattern is then matched against the empty rest of
// the name ("a?" matches "a", "a?b" does not).
bool MatchSimple(std::string_view pattern, std::string_view name);

// The matcher under both, on code points. Runs in O(len(name) *
// len(pattern)) time at worst and allocates nothing.
bool deepMatchRune(std::span<const char32_t> name, std::span<const char32_t> pattern, bool simple);

}  // namespace vorerero::wildcard
