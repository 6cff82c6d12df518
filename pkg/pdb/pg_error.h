// PgError: a failure reported by the PostgreSQL server.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/unavailable.h"

namespace vorerero::pdb {

// SQLSTATE codes the package and its callers test.
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";

// A server error. Its message carries the SQLSTATE ("ERROR #23505 duplicate
// key value ..."), so that tests on the text, like IsErrDuplicateKey, work
// through any wrapping.
struct PgError {
  std::string Severity;  // "ERROR", "FATAL", ...
  std::string Code;      // SQLSTATE, five characters
  std::string Text;      // the primary message
  std::string Detail;

  std::string Message() const;
};

// The database could not be reached, lost the connection, or gave no answer
// within the wait bound (TimedOut: the statement may still run there, so it
// is never repeated). Nothing was learnt about the data:
// errors::Is(err, ErrUnavailable) holds, and the request that met it may be
// retried.
struct UnavailableError {
  Error Cause;
  bool TimedOut = false;

  std::string Message() const { return Cause.Message(); }
  Error Unwrap() const { return Cause; }
  bool Is(const Error& target) const { return target == ErrUnavailable; }
};

// The SQLSTATE of the first PgError in err's chain, or "".
std::string SQLState(const Error& err);

}  // namespace vorerero::pdb
