#include "pkg/pdb/migrate/all.h"

namespace vorerero::pdb::migrate {

// A backend's error listing (newest first, ten at most) and the hourly
// retention, which keeps the newest rows of each backend, read one backend's
// rows in time order instead of the whole table.
Migration M23BackendErrorsIndex() {
  return StatementsMigration(
      23, "backend_errors_index",
      {"CREATE INDEX backend_errors_backend_reported_idx ON backend_errors (backend_id, reported_at DESC)"}, NoOp);
}

}  // namespace vorerero::pdb::migrate
