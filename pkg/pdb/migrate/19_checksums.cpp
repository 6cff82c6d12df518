#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

// The additional checksum a client sent with an object or a part, kept to
// be returned and to check CompleteMultipartUpload's part list against.
// Existing rows have none (NULL).
Migration M19Checksums() {
  return StatementsMigration(
      19, "checksums",
      {"ALTER TABLE objects ADD COLUMN checksum TEXT", "ALTER TABLE multipart_upload_parts ADD COLUMN checksum TEXT"},
      NoOp);
}

}  // namespace vorerero::pdb::migrate
