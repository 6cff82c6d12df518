#include "pkg/pdb/tx.h"

#include "pkg/base/unavailable.h"
#include "pkg/pdb/pg_error.h"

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
// The COMMIT is awaited even after the caller's context has ended (a client
// that hangs up must not turn a recorded write into a failed one), within
// the connection's wait bound. When no answer comes the transaction may
// have committed: the error says so (ErrOutcomeUnknown).
Error Tx::Commit() {
  auto res = Finish(Context::Background(), "COMMIT");
  if (!res) {
    Error err = res.error();
    const bool answered = !SQLState(err).empty();
    if (!answered && errors::Is(err, ErrUnavailable)) return OutcomeUnknownError{.Cause = err};
    return err;
  }
  return res->CommandTag() == "ROLLBACK" ? ErrTxRolledBack : Error();
}

// A rollback must reach the server even after the transaction's context has
// ended, or the connection would go back to the pool inside a transaction.
Error Tx::Rollback() {
  auto res = Finish(Context::Background(), "ROLLBACK");
  return res ? Error() : res.error();
}

}  // namespace vorerero::pdb
