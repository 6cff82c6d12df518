// The data source name: a PostgreSQL connection URL,
//   postgres[ql]://user:password@host[:port]/database?sslmode=...&application_name=...&connect_timeout=N
// user defaults to "postgres", port to 5432; the database is required.
// sslmode "disable" connects in plain text; "allow", "prefer", "require" or
// no sslmode require TLS (without certificate checks, as the stored
// settings expect). Any other option or scheme is refused. Parse errors
// never show text from where the password may be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/pdb/connection.h"

namespace vorerero::pdb {

struct DSN {
  std::string User = "postgres";
  std::string Password;
  std::string Host;
  uint16_t Port = 5432;
  std::string Database;
  bool TLS = true;
  std::string ApplicationName;
  std::optional<int> ConnectTimeoutSeconds;

  // libpq keywords for this DSN.
  detail::ConnParams ConnParams() const;
};

Result<DSN> ParseDSN(std::string_view url);

}  // namespace vorerero::pdb
