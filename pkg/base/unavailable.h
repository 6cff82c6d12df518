// ErrUnavailable: a service the operation depends on (the database) could
// not be reached or did not answer within its bound. Nothing was decided:
// the same request may succeed when retried, so replies say so (503) rather
// than report a missing key or a refusal.
#pragma once

#include "pkg/base/error.h"

namespace vorerero {

// Matched with errors::Is; the records that carry a cause say Is for it.
inline const Error ErrUnavailable = errors::New("service unavailable");

// A commit that was sent but whose answer never came (the connection was
// lost, or the wait bound passed): it may have taken effect. Whoever undoes
// a failed write must not undo one that may be recorded; what it leaves
// behind is reclaimed once nothing names it.
inline const Error ErrOutcomeUnknown = errors::New("the outcome of the commit is unknown");

// An unavailable service's error whose operation may have taken effect:
// errors::Is holds for both ErrOutcomeUnknown and ErrUnavailable.
struct OutcomeUnknownError {
  Error Cause;

  std::string Message() const { return "the outcome of the commit is unknown: " + Cause.Message(); }
  Error Unwrap() const { return Cause; }
  bool Is(const Error& target) const { return target == ErrOutcomeUnknown; }
};

}  // namespace vorerero
