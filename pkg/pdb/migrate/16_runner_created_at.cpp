/*
 * Adds one column each to runners and tasks; the defaults fill existing rows and stay for inserts
 * that leave the columns out.
 */
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

Migration M16RunnerCreatedAt() {
  return StatementsMigration(16, "runner_created_at",
                             {
                                 "ALTER TABLE runners ADD COLUMN created_at TIMESTAMP NOT NULL DEFAULT NOW()",
                                 "ALTER TABLE tasks ADD COLUMN request_id TEXT NOT NULL DEFAULT ''",
                             },
                             NoOp);
}

}  // namespace vorerero::pdb::migrate
