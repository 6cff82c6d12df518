#include "pkg/pdb/tx.h"

#include "pkg/base/unavailable.h"
#include "pkg/pdb/pg_error.h"

namespace vorerero::pdb {

const Error ErrTxDone = errors::New("pdb: transaction has already been committed or rolled back");
const Error ErrTxRolledBack = errors::New("transaction was rolled back");

namespace {

constexpr std::string_view kBegin = "BEGIN";

// A failure that got no answer from the server: the connection went.
bool Unanswered(const Error& err) { return SQLState(err).empty() && errors::Is(err, ErrUnavailable); }

}  // namespace

Tx::Tx(Conn conn, Context ctx, bool sent) : conn_(std::move(conn)), ctx_(std::move(ctx)), sent_(sent) {
  if (!sent) deferred_.push_back(Deferred{.sql = std::string(kBegin), .params = {}, .mapError = nullptr});
}

Tx::~Tx() { (void)Rollback(); }  // an abandoned transaction; a failure changes nothing

void Tx::DeferParams(std::string_view sql, std::vector<Param> params, std::function<Error(Error)> mapError) {
  deferred_.push_back(Deferred{.sql = std::string(sql), .params = std::move(params), .mapError = std::move(mapError)});
}

Result<Rows> Tx::QueryParams(std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Unexpected(ErrTxDone);
  if (deferred_.empty()) return conn_->QueryParams(ctx_, sql, params);
  return Flush(ctx_, *conn_, sql, params);
}

Result<Rows> Tx::Flush(const Context& ctx, Conn& conn, std::string_view sql, std::span<const Param> params) {
  std::vector<Deferred> deferred = std::move(deferred_);
  deferred_.clear();
  std::vector<detail::Connection::Statement> statements;
  statements.reserve(deferred.size() + 1);
  for (const Deferred& d : deferred) statements.push_back({d.sql, d.params});
  statements.push_back({sql, params});
  const bool first = !sent_;
  sent_ = true;
  std::vector<Result<Rows>> res = conn.Pipeline(ctx, statements);
  // The transaction's first pipeline on a connection that died while idle
  // ran nothing that lasts (unless it carried the COMMIT): it runs again on
  // a new connection, once.
  if (first && sql != "COMMIT" && !res[0] && !conn.Alive() && !ctx.Done() && Unanswered(res[0].error())) {
    const auto* unavailable = errors::As<UnavailableError>(res[0].error());
    if (!unavailable || !unavailable->TimedOut) {
      if (!conn.Reopen(ctx)) res = conn.Pipeline(ctx, statements);
    }
  }
  for (size_t i = 0; i < deferred.size(); ++i) {
    if (res[i]) continue;
    Error err = res[i].error();
    return Unexpected(deferred[i].mapError ? deferred[i].mapError(err) : err);
  }
  return std::move(res.back());
}

Result<Rows> Tx::Finish(const Context& ctx, std::string_view statement) {
  if (!conn_) return Rows();
  Conn conn = std::move(*conn_);
  conn_.reset();
  if (deferred_.empty()) return conn.QueryParams(ctx, statement, {});
  return Flush(ctx, conn, statement, {});
}

// A transaction in which a statement failed ends at COMMIT all the same, but
// the server answers it with the tag ROLLBACK and no error.
// The COMMIT is awaited even after the caller's context has ended (a client
// that hangs up must not turn a recorded write into a failed one), within
// the connection's wait bound. When no answer comes the transaction may
// have committed: the error says so (ErrOutcomeUnknown). Deferred
// statements go with the COMMIT; when one fails the COMMIT is skipped and
// the transaction rolled back, and its error is the commit's.
Error Tx::Commit() {
  if (conn_ && !sent_ && deferred_.size() == 1) {  // only the BEGIN: nothing to commit
    deferred_.clear();
    conn_.reset();
    return {};
  }
  const bool pipelined = !deferred_.empty();
  std::optional<Conn> held;
  if (pipelined && conn_) held.emplace(std::move(*conn_));
  Result<Rows> res = Rows();
  if (held) {
    conn_.reset();
    res = Flush(Context::Background(), *held, "COMMIT", {});
  } else {
    res = Finish(Context::Background(), "COMMIT");
  }
  if (!res) {
    Error err = res.error();
    if (Unanswered(err)) return OutcomeUnknownError{.Cause = err};
    // A deferred statement failed and the COMMIT was skipped: the
    // connection is still inside the failed transaction.
    if (held && held->Alive()) {
      if (auto rb = held->QueryParams(Context::Background(), "ROLLBACK", {}); !rb) return rb.error();
    }
    return err;
  }
  return res->CommandTag() == "ROLLBACK" ? ErrTxRolledBack : Error();
}

// A rollback must reach the server even after the transaction's context has
// ended, or the connection would go back to the pool inside a transaction.
// Deferred statements are dropped; a transaction whose BEGIN was never sent
// has nothing to roll back, nor one whose dead connection could not be
// replaced (its slot is already given back).
Error Tx::Rollback() {
  deferred_.clear();
  if (!sent_ || (conn_ && !conn_->conn_)) {
    conn_.reset();
    return {};
  }
  auto res = Finish(Context::Background(), "ROLLBACK");
  return res ? Error() : res.error();
}

}  // namespace vorerero::pdb
