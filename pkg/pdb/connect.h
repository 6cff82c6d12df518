// Connect: opens the database at start-up, checks it, migrates its schema
// and opens the second pool.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/pdb/db.h"
#include "pkg/pdb/logger.h"

namespace vorerero::pdb {

// Opens the database named by dsn (see dsn.h), in this order: the database
// must have the collation "C" ("Vorerero requires a database initialised
// with the \"C\" locale") and the encoding UTF8 ("Vorerero requires a
// database initialised with \"UTF8\" encoding"); all pending migrations are
// applied (logged to logger, which may be null); with debug set every
// statement of the main pool is logged at debug level as "SQL" with the
// field "query" (the statement text only: bound values are never logged);
// then the second pool is opened and probed and the flavor is found.
// Other failures come back unchanged; a failure after the migrations
// leaves the database migrated.
//
// REQUIRES: called once, before the handle is shared.
Result<DB> Connect(const Context& ctx, std::string_view dsn, const std::shared_ptr<Logger>& logger, bool debug);

// True when the environment variable VORERERO_DEBUG is exactly "1".
bool QueryLogEnabled();

// The query-log hook that Connect installs.
std::shared_ptr<QueryHook> NewQueryLogger(std::shared_ptr<Logger> logger);

}  // namespace vorerero::pdb
