#include "pkg/pdb/tx.h"

namespace vorerero::pdb {

const Error ErrTxDone = errors::New("pdb: transaction has already been committed or rolled back");
const Error ErrTxRolledBack = errors::New("transaction was rolled back");

Tx::~Tx() { (void)Rollback(); }  // an abandoned transaction; a failure changes nothing

Result<Rows> Tx::QueryParams(std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Unexpected(ErrTxDone);
  return conn_->QueryParams(ctx_, sql, params);
}

Result<Rows> Tx::Finish(const Context& ctx, std::string_view statement) {
  if (!conn_) return Rows();
  Conn conn = std::move(*conn_);
  conn_.reset();
  return conn.QueryParams(ctx, statement, {});
}

// A transaction in which a statement failed ends at COMMIT all the same, but
// the server answers it with the tag ROLLBACK and no error.
Error Tx::Commit() {
  VORERERO_TRY(auto res, Finish(ctx_, "COMMIT"));
  return res.CommandTag() == "ROLLBACK" ? ErrTxRolledBack : Error();
}

// A rollback must reach the server even after the transaction's context has
// ended, or the connection would go back to the pool inside a transaction.
Error Tx::Rollback() {
  auto res = Finish(Context::Background(), "ROLLBACK");
  return res ? Error() : res.error();
}

}  // namespace vorerero::pdb
