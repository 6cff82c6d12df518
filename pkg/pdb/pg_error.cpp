/*
 * Builds the one-line text of a server error, with ERROR standing in for an empty severity, and
 * finds the SQLSTATE through wrapping.
 */
#include "pkg/pdb/pg_error.h"

#include <fmt/format.h>

namespace vorerero::pdb {

std::string PgError::Message() const {
  std::string m = fmt::format("{} #{} {}", Severity.empty() ? "ERROR" : Severity, Code, Text);
  if (!Detail.empty()) m += fmt::format(" ({})", Detail);
  return m;
}

std::string SQLState(const Error& err) {
  const PgError* pe = errors::As<PgError>(err);
  return pe ? pe->Code : std::string();
}

}  // namespace vorerero::pdb
