#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

// The cache sweep asks which of a batch of cluster keys a shard or an
// uploaded part still names: without these indexes each look-up reads both
// tables whole, however few keys it asks about.
Migration M22StoredKeyIndexes() {
  return StatementsMigration(
      22, "stored_key_indexes",
      {"CREATE INDEX segment_shards_backend_key_idx ON segment_shards (backend_key)",
       "CREATE INDEX multipart_upload_parts_upstream_etag_idx ON multipart_upload_parts (upstream_etag)"},
      NoOp);
}

}  // namespace vorerero::pdb::migrate
