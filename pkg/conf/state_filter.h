// Package-internal: the state filters of the region reads and the bucket
// count.
#pragma once

#include "pkg/conf/storage.h"

namespace vorerero::conf::detail {

// No states means "active"; "*" anywhere means all three, in the order
// "embryonic", "active", "retired"; any other list is used as it is. A word
// that is none of these fails with the record's state-invalid value.
Result<States> expandVirtualRegionStates(const States& states);
Result<States> expandVirtualBucketStates(const States& states);

// True when state is one of states, compared exactly.
bool stateIn(const std::string& state, const States& states);

}  // namespace vorerero::conf::detail
