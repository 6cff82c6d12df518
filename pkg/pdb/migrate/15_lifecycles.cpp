/*
 * Creates lifecycle_policies with at most one row per virtual bucket, deleted along with its
 * bucket by the cascade, and indexes uploads by bucket and initiated. Both use UUID bucket ids.
 */
#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

Migration M15Lifecycles() {
  return StatementsMigration(
      15, "lifecycles",
      {
          "CREATE TABLE lifecycle_policies ("
          "virtual_bucket_id UUID NOT NULL PRIMARY KEY, config JSONB NOT NULL, enabled_actions INTEGER NOT NULL, "
          "CONSTRAINT lifecycle_policies_virtual_bucket_id_fkey FOREIGN KEY (virtual_bucket_id) "
          "REFERENCES virtual_buckets (id) ON DELETE CASCADE ON UPDATE CASCADE)",
          "CREATE INDEX multipart_uploads_initiated_idx ON multipart_uploads (virtual_bucket_id, initiated)",
      });
}

}  // namespace vorerero::pdb::migrate
