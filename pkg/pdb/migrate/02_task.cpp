/*
 * Creates the runners and tasks tables with their indexes, as version 2. tasks.runner_id has no
 * foreign key, so the database accepts a task whose runner has no row, and deleting a runner
 * leaves its tasks in place.
 */
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

Migration M02Task() {
  return StatementsMigration(
      2, "task",
      {
          "CREATE TABLE runners (id UUID NOT NULL PRIMARY KEY, name TEXT NOT NULL, heartbeat TIMESTAMP NOT NULL)",
          "CREATE INDEX runners_heartbeat ON runners (heartbeat ASC)",
          "CREATE TABLE tasks ("
          "id UUID NOT NULL PRIMARY KEY, "
          "type_id UUID NOT NULL, "
          "runner_id UUID NOT NULL, "
          "name TEXT NOT NULL, "
          "description TEXT NOT NULL, "
          "state BIGINT NOT NULL, "
          "timeout TIMESTAMP NOT NULL, "
          "data BYTEA NOT NULL)",
          "CREATE INDEX tasks_type_id ON tasks (type_id ASC)",
          "CREATE INDEX tasks_runner_id ON tasks (runner_id ASC)",
          "CREATE INDEX tasks_timeout ON tasks (timeout ASC)",
      });
}

}  // namespace vorerero::pdb::migrate
