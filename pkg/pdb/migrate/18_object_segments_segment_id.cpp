#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

// Removing a version counts the links left to its segment, and deleting a
// segment checks its foreign key: both look links up by segment, which
// without this index scans every link on every overwrite and deletion.
Migration M18ObjectSegmentsSegmentID() {
  return StatementsMigration(18, "object_segments_segment_id",
                             {"CREATE INDEX object_segments_segment_id_idx ON object_segments (segment_id)"}, NoOp);
}

}  // namespace vorerero::pdb::migrate
