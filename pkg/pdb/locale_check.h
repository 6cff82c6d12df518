// The start-up check of the database's collation and encoding.
#pragma once

#include <string_view>

#include "pkg/base/context.h"
#include "pkg/pdb/pool.h"

namespace vorerero::pdb::detail {

// Fails unless the database's collation is "C" ("Vorerero requires a
// database initialised with the \"C\" locale") and its encoding UTF8
// ("Vorerero requires a database initialised with \"UTF8\" encoding").
// The collation is read with SHOW collate_parameter, or from
// pg_database.datcollate where the server has no such parameter
// (PostgreSQL 16 and later dropped LC_COLLATE). collate_parameter is a
// constant of the package, never outside input; tests name a missing one
// to take the second way.
Error CheckLocale(const Context& ctx, const Pool& pool, std::string_view collate_parameter = "LC_COLLATE");

}  // namespace vorerero::pdb::detail
