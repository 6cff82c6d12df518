/*
 * Turns a caller's state list into the literal states to match, with one shared routine behind
 * both record kinds; they differ only in the error value passed in for an unknown word.
 */
#include "pkg/conf/state_filter.h"

#include <algorithm>

#include "pkg/conf/errors.h"

namespace vorerero::conf::detail {

namespace {

Result<States> expand(const States& states, const Error& invalid) {
  if (states.empty()) return States{std::string(kStateActive)};
  bool all = false;
  for (const std::string& s : states) {
    // Only sets a flag, so that the words after "*" are still checked: {"*", "bogus"} fails
    // instead of meaning all three.
    if (s == kStateAll) {
      all = true;
    } else if (s != kStateEmbryonic && s != kStateActive && s != kStateRetired) {
      return Unexpected(invalid);
    }
  }
  if (all) return States{std::string(kStateEmbryonic), std::string(kStateActive), std::string(kStateRetired)};
  // Order and duplicates stay as the caller gave them.
  return states;
}

}  // namespace

Result<States> expandVirtualRegionStates(const States& states) { return expand(states, ErrVirtualRegionStateInvalid); }

Result<States> expandVirtualBucketStates(const States& states) { return expand(states, ErrVirtualBucketStateInvalid); }

bool stateIn(const std::string& state, const States& states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

}  // namespace vorerero::conf::detail
