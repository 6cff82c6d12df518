/*
 * Creates the edp_policies table as version 4. An insert can omit sequence_number, which then
 * comes from a database sequence; rolled-back inserts may leave gaps in it. created_at has no
 * default and must be supplied.
 */
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

Migration M04Edp() {
  return StatementsMigration(4, "edp",
                             {
                                 "CREATE TABLE edp_policies ("
                                 "id TEXT NOT NULL UNIQUE PRIMARY KEY, "
                                 "name TEXT NOT NULL, "
                                 "created_by TEXT NOT NULL, "
                                 "description TEXT, "
                                 "created_at TIMESTAMP NOT NULL, "
                                 "updated_at TIMESTAMP, "
                                 "sequence_number BIGSERIAL NOT NULL, "
                                 "policy JSONB NOT NULL)",
                             });
}

}  // namespace vorerero::pdb::migrate
