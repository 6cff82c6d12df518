// ErrUnavailable: a service the operation depends on (the database) could
// not be reached or did not answer within its bound. Nothing was decided:
// the same request may succeed when retried, so replies say so (503) rather
// than report a missing key or a refusal.
#pragma once

#include "pkg/base/error.h"

namespace vorerero {

// Matched with errors::Is; the records that carry a cause say Is for it.
inline const Error ErrUnavailable = errors::New("service unavailable");

}  // namespace vorerero
