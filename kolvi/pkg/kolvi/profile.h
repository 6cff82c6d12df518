// Performance profiles: how far apart the parity angles are, and so how much
// larger than a data chunk each parity chunk is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/base/error.h"

namespace kolvi {

enum class Profile : std::int64_t {
  kBasic = 1,
  kEfficiency = 2,
  kBalanced = 3,
  kPerformance = 4,
};

// The profile named `name`, ignoring case ("Performance" and "BASIC" are
// valid); ErrInvalidProfile for any other name, the empty one included.
vorerero::Result<Profile> ToProfile(std::string_view name);

namespace detail {

// The step factor of a profile, or nothing for a value outside the table.
std::optional<double> stepFactor(Profile profile);

}  // namespace detail
}  // namespace kolvi
