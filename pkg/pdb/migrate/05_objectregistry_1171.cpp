/*
 * Adds an index for finding segment_instances by region_id; migration 1 creates that table.
 */
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

Migration M05Objectregistry1171() {
  return StatementsMigration(5, "objectregistry_1171",
                             {
                                 "CREATE INDEX ON segment_instances (region_id)",
                             });
}

}  // namespace vorerero::pdb::migrate
