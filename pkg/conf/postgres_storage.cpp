#include "pkg/conf/postgres_storage.h"

namespace vorerero::conf {

Error PostgresStorage::change(const Context& ctx, const pdb::TxBody& body) const {
  Error err = pdb::RunTransactionWithRetry(ctx, db_, true, body, retry_);
  // Also after a failure: a COMMIT whose answer was lost may have committed.
  db_.ConfigChanged();
  return err;
}

Error PostgresStorage::Close() {
  db_.Main().Close();
  return {};
}

}  // namespace vorerero::conf
