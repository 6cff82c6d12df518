#include "pkg/pdb/tx.h"

namespace vorerero::pdb {

const Error ErrTxDone = errors::New("pdb: transaction has already been committed or rolled back");

Tx::~Tx() { (void)Rollback(); }  // an abandoned transaction; a failure changes nothing

Result<Rows> Tx::QueryParams(std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Unexpected(ErrTxDone);
  return conn_->QueryParams(ctx_, sql, params);
}

Error Tx::Finish(const Context& ctx, std::string_view statement) {
  if (!conn_) return {};
  Conn conn = std::move(*conn_);
  conn_.reset();
  auto res = conn.QueryParams(ctx, statement, {});
  return res ? Error() : res.error();
}

Error Tx::Commit() { return Finish(ctx_, "COMMIT"); }

// A rollback must reach the server even after the transaction's context has
// ended, or the connection would go back to the pool inside a transaction.
Error Tx::Rollback() { return Finish(Context::Background(), "ROLLBACK"); }

}  // namespace vorerero::pdb
