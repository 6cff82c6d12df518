// The migration runner and the built-in list of migrations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/pdb/logger.h"
#include "pkg/pdb/migrate/migration.h"
#include "pkg/pdb/pool.h"

namespace vorerero::pdb::migrate {

// The version table, in the schema "public".
inline constexpr std::string_view kVersionTable = "vorerero_migrations";

// The built-in migrations, in ascending order of version.
const std::vector<Migration>& Migrations();

// Brings db up to the last built-in migration: creates the version table on
// a new database ("initialized the database"), then applies, each in its
// own transaction with its version row, every migration above the recorded
// version ("migrated the database", oldVersion, newVersion). logger may be
// null. Concurrent runs against one database are serialised by an advisory
// lock held for the whole run (on PostgreSQL): the second one waits and
// finds the schema current. A failing migration is rolled back whole; the
// ones before it stay applied.
Error Run(const Context& ctx, const Pool& db, const std::shared_ptr<Logger>& logger);

// Run over a given list, stopping after version up_to when given (tests
// bring a database to the version before the migration they test).
Error RunMigrations(const Context& ctx, const Pool& db, const std::shared_ptr<Logger>& logger,
                    std::span<const Migration> migrations, std::optional<int64_t> up_to = std::nullopt);

// The recorded version (0 for an empty version table).
Result<int64_t> CurrentVersion(const Context& ctx, const Pool& db);

}  // namespace vorerero::pdb::migrate
