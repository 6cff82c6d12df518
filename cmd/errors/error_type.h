// Typed-record tests on an error itself, not on the errors it wraps: the
// error mappings match records by the error's own type.
#pragma once

#include "pkg/base/error_own.h"

namespace vorerero::cmd {

// True when err itself is one of the record types.
template <class... Ts>
bool isOwnTypeOf(const Error& err) {
  return (... || (errors::AsOwn<Ts>(err) != nullptr));
}

}  // namespace vorerero::cmd
