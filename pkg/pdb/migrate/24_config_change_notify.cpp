#include "pkg/pdb/db.h"
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

namespace {

Error Up(Tx& tx) {
  VORERERO_TRY(auto flavor, DetectFlavor(tx));
  // No log on CockroachDB (migration 21), so nothing to notify of.
  if (flavor == Flavor::kCockroachDB) return {};
  // The log stays what every look compares against (and what a process of
  // the release before reads); the notice, delivered at commit to every
  // listening process, lets a cache drop its entries at once instead of at
  // its next look. Notices of one transaction with the same text are one.
  return ExecAll(tx, {"CREATE OR REPLACE FUNCTION log_config_change() RETURNS trigger LANGUAGE plpgsql AS $$ "
                      "BEGIN INSERT INTO config_changes DEFAULT VALUES ON CONFLICT DO NOTHING; "
                      "PERFORM pg_notify('config_changes', ''); RETURN NULL; END $$"});
}

}  // namespace

// Configuration changes notify the listening caches as they commit.
Migration M24ConfigChangeNotify() { return Migration{.Version = 24, .Name = "config_change_notify", .Up = Up}; }

}  // namespace vorerero::pdb::migrate
