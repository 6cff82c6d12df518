/*
 * Creates the sync_jobs table as version 6. The bucket alone is the primary key, so a bucket has
 * at most one job row, and a second insert for it fails until the first is removed. The counters,
 * state, created_at and heartbeat are NOT NULL without a default, so an insert has to supply them,
 * even when a counter starts at 0.
 */
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

Migration M06Syncjobs() {
  return StatementsMigration(6, "syncjobs",
                             {
                                 "CREATE TABLE sync_jobs ("
                                 "bucket TEXT NOT NULL PRIMARY KEY, "
                                 "from_region TEXT NOT NULL, "
                                 "to_region TEXT NOT NULL, "
                                 "created_at TIMESTAMP NOT NULL, "
                                 "last_state_change TIMESTAMP, "
                                 "last_reset TIMESTAMP, "
                                 "state TEXT NOT NULL, "
                                 "last_processed_object TEXT, "
                                 "last_processed_object_version TEXT, "
                                 "transferred_total BIGINT NOT NULL, "
                                 "transferred_bytes BIGINT NOT NULL, "
                                 "skipped_total BIGINT NOT NULL, "
                                 "previous_state TEXT, "
                                 "state_inactive_reason TEXT, "
                                 "heartbeat TIMESTAMP NOT NULL)",
                             });
}

}  // namespace vorerero::pdb::migrate
