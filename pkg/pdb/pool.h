// Pool: a copyable handle over a pool of PostgreSQL connections; every copy
// shares the connections and the query hooks. Conn: one connection taken
// from the pool for exclusive use, returned when it goes out of scope.
//
// Statements are always parameterised ($1, $2, ...); values are bound,
// never spliced into the text.
//
// A connection found dead (a server restart, a terminated backend) is
// dropped. A statement run through the Pool itself that fails because its
// connection died runs once more on a newly opened connection when doing
// so cannot repeat an effect: a lone read (SELECT, SHOW) or the BEGIN of
// Begin. Statements on a held Conn or Tx are never repeated.
//
//   auto rows = pool.Query(ctx, "SELECT id FROM backends WHERE name = $1", name);
//   auto n = pool.Exec(ctx, "DELETE FROM tasks WHERE state = $1", 2);
//
// Thread safety: Pool is safe from any thread. A Conn is used by one thread
// at a time.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/pdb/connection.h"
#include "pkg/pdb/param.h"
#include "pkg/pdb/query_hook.h"
#include "pkg/pdb/rows.h"

namespace vorerero::pdb {

class Tx;

// The pool was closed.
extern const Error ErrPoolClosed;

namespace detail {
struct PoolState;

template <class... A>
std::array<Param, sizeof...(A)> Bind(const A&... args) {
  return {Param(args)...};
}

// Runs one statement on conn with the pool's hooks around it.
Result<Rows> RunHooked(PoolState& pool, Connection& conn, const Context& ctx, std::string_view sql,
                       std::span<const Param> params);
// Runs a pipeline on conn, each statement with the hooks around it.
std::vector<Result<Rows>> RunHookedPipeline(PoolState& pool, Connection& conn, const Context& ctx,
                                            std::span<const Connection::Statement> statements);
}  // namespace detail

class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  Result<Rows> QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params);

  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) {
    auto p = detail::Bind(args...);
    return QueryParams(ctx, sql, p);
  }
  // The number of rows the statement changed.
  template <class... A>
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    VORERERO_TRY(auto rows, Query(ctx, sql, args...));
    return rows.Affected();
  }
  // The first row; ErrNoRows when there is none.
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    VORERERO_TRY(auto rows, Query(ctx, sql, args...));
    if (rows.empty()) return Unexpected(ErrNoRows);
    return rows[0];
  }

  // Runs statements as one pipeline (Connection::RunPipeline).
  std::vector<Result<Rows>> Pipeline(const Context& ctx, std::span<const detail::Connection::Statement> statements);

  // Begins a transaction on this connection; the Tx takes the connection
  // over and runs its statements under ctx. REQUIRES: no open transaction.
  static Result<Tx> Begin(Conn conn, const Context& ctx);

 private:
  friend class Pool;
  friend class Tx;
  friend struct detail::PoolState;
  // Gives this (dead) connection's slot back, then takes a newly opened
  // one of the same pool: holding the dead one meanwhile would wait on a
  // full pool for a slot it occupies itself. Empty when that fails.
  Error Reopen(const Context& ctx);
  Conn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void Release();
  bool Alive() const;

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Connection> conn_;
};

inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultIdleInTransactionTimeout{120'000};

struct PoolConfig {
  // libpq keywords (host, port, dbname, ...); connect_timeout in seconds,
  // 10 when absent, 0 for no limit but the context's.
  detail::ConnParams Params;
  int MaxConns = 10;
  // Prepared statements kept per connection; the least recently used is
  // deallocated past that.
  int MaxPreparedStatements = detail::kDefaultMaxPreparedStatements;
  // The sessions' statement_timeout (0: none). The client waits for the
  // server at most this plus kStatementWaitGrace per statement, and as
  // long for a free connection or for opening one; past that the call fails
  // with a timed-out UnavailableError and a connection that got no answer
  // is closed.
  std::chrono::milliseconds StatementTimeout{kDefaultStatementTimeout};
  // The sessions' idle_in_transaction_session_timeout (0: none): the server
  // ends a session whose transaction was left open that long.
  std::chrono::milliseconds IdleInTransactionTimeout{kDefaultIdleInTransactionTimeout};
};

class Pool {
 public:
  // An empty handle; every call fails with ErrPoolClosed.
  Pool() = default;
  // Connections open lazily, on first use.
  explicit Pool(PoolConfig config);

  // Waits for a free connection (or opens one) until ctx ends or the wait
  // bound passes (see PoolConfig). An idle connection that the server
  // closed meanwhile is dropped, not handed out.
  Result<Conn> Acquire(const Context& ctx) const;
  // Acquire + BEGIN; the Tx runs its statements under ctx.
  Result<Tx> Begin(const Context& ctx) const;
  // Acquire only: the BEGIN goes with the transaction's first statement
  // (none for a transaction that runs none), one round trip less. When
  // that first pipeline finds its connection dead it runs once more on a
  // new one, as Begin's BEGIN would: nothing of it can have committed.
  Result<Tx> BeginDeferred(const Context& ctx) const;

  Result<Rows> QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params) const;
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) const {
    auto p = detail::Bind(args...);
    return QueryParams(ctx, sql, p);
  }
  template <class... A>
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const A&... args) const {
    VORERERO_TRY(auto rows, Query(ctx, sql, args...));
    return rows.Affected();
  }
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const A&... args) const {
    VORERERO_TRY(auto rows, Query(ctx, sql, args...));
    if (rows.empty()) return Unexpected(ErrNoRows);
    return rows[0];
  }

  // Appends a hook; it sees the statements of every copy of this handle.
  void AddQueryHook(std::shared_ptr<QueryHook> hook) const;
  // Closes idle connections and refuses new work; connections in use close
  // when returned. Idempotent.
  void Close() const;

 private:
  // Runs sql on a connection of the pool, repeated as the class comment
  // says; returns the connection with the rows.
  Result<std::pair<Conn, Rows>> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) const;

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace vorerero::pdb
