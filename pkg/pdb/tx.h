// Tx: an open transaction on one connection, bound to the Context it was
// begun with: its statements run under that context's cancellation and
// deadline, and the context carries the transaction's post-commit
// callbacks (see transaction.h).
//
// A Tx that is neither committed nor rolled back is rolled back when it is
// destroyed (also when a body ends by an exception).
//
// Thread safety: one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "pkg/pdb/pool.h"

namespace vorerero::pdb {

// A statement on a Tx that was already committed or rolled back.
extern const Error ErrTxDone;
// COMMIT ended in a rollback: a statement of the transaction had failed.
extern const Error ErrTxRolledBack;

class Tx {
 public:
  Tx(Tx&& o) noexcept
      : conn_(std::move(o.conn_)), ctx_(std::move(o.ctx_)), deferred_(std::move(o.deferred_)), sent_(o.sent_) {
    o.conn_.reset();
    o.deferred_.clear();
  }
  // Rolls back the transaction this one held, then takes o's over.
  Tx& operator=(Tx&& o) noexcept {
    if (this != &o) {
      (void)Rollback();  // nothing to report to: the transaction is abandoned
      conn_ = std::move(o.conn_);
      o.conn_.reset();
      ctx_ = std::move(o.ctx_);
      deferred_ = std::move(o.deferred_);
      o.deferred_.clear();
      sent_ = o.sent_;
    }
    return *this;
  }
  ~Tx();

  const Context& Ctx() const { return ctx_; }

  Result<Rows> QueryParams(std::string_view sql, std::span<const Param> params);
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    auto p = detail::Bind(args...);
    return QueryParams(sql, p);
  }
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) {
    VORERERO_TRY(auto rows, Query(sql, args...));
    return rows.Affected();
  }
  template <class... A>
  Result<Row> QueryRow(std::string_view sql, const A&... args) {
    VORERERO_TRY(auto rows, Query(sql, args...));
    if (rows.empty()) return Unexpected(ErrNoRows);
    return rows[0];
  }

  // Queues a statement whose rows the caller does not need: it is sent
  // with the next statement, or with the COMMIT, in the same round trip,
  // and its failure is that call's error (passed through mapError when
  // given), after which the transaction is aborted as after any failed
  // statement.
  void DeferParams(std::string_view sql, std::vector<Param> params, std::function<Error(Error)> mapError = nullptr);
  template <class... A>
  void Defer(std::string_view sql, const A&... args) {
    auto p = detail::Bind(args...);
    DeferParams(sql, std::vector<Param>(p.begin(), p.end()));
  }

  // COMMIT. The transaction is over whatever the outcome; ErrTxRolledBack
  // when the server rolled it back instead (a statement of it had failed).
  Error Commit();
  // ROLLBACK, even when the context has ended. Idempotent.
  Error Rollback();

 private:
  friend class Conn;
  friend class Pool;
  // With sent false the BEGIN is still to be sent: it goes with the first
  // statement.
  Tx(Conn conn, Context ctx, bool sent = true);
  Result<Rows> Finish(const Context& ctx, std::string_view statement);
  // Sends the deferred statements and then sql, as one pipeline.
  Result<Rows> Flush(const Context& ctx, Conn& conn, std::string_view sql, std::span<const Param> params);

  struct Deferred {
    std::string sql;
    std::vector<Param> params;
    std::function<Error(Error)> mapError;
  };

  std::optional<Conn> conn_;  // empty once finished
  Context ctx_;
  std::vector<Deferred> deferred_;  // in order, a BEGIN not yet sent first
  bool sent_ = true;                // something reached the server
};

}  // namespace vorerero::pdb
