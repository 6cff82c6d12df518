/*
 * Deletes the tasks whose state is 2 and leaves all others; the down slot holds NoOp.
 */
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

Migration M13Tasks1365() {
  return StatementsMigration(13, "tasks_1365",
                             {
                                 "DELETE FROM tasks WHERE state = 2",
                             },
                             NoOp);
}

}  // namespace vorerero::pdb::migrate
