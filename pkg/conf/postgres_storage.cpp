#include "pkg/conf/postgres_storage.h"

namespace vorerero::conf {

Error PostgresStorage::change(const Context& ctx, const pdb::TxBody& body) const {
  return pdb::RunTransactionWithRetry(ctx, db_, true, body, retry_);
}

Error PostgresStorage::read(const Context& ctx, const pdb::TxBody& body) const {
  return pdb::RunTransactionWithRetry(ctx, db_, false, body, retry_);
}

Error PostgresStorage::Close() {
  db_.Main().Close();
  return {};
}

}  // namespace vorerero::conf
