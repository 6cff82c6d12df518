// One libpq connection with its cache of prepared statements. Internal to
// the package: callers hold a Conn, Tx or Pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/pdb/param.h"
#include "pkg/pdb/rows.h"

struct pg_conn;

namespace vorerero::pdb::detail {

class CancelSlot;

// A statement of a pipeline that the server skipped after an earlier one
// failed.
extern const Error ErrPipelineAborted;

// libpq connection keywords and values.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

// The time opening a connection may take when the parameters set no
// connect_timeout (0 there means no limit but the context's).
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// Prepared statements kept per connection unless configured otherwise.
inline constexpr int kDefaultMaxPreparedStatements = 256;

// How long a statement may wait for the server beyond its server-side
// statement_timeout before the client gives up on the connection: the
// server's own cancel, which leaves the connection usable, comes first.
inline constexpr std::chrono::seconds kStatementWaitGrace{1};
// After the caller's context ended, how long the cancel may take to end
// the statement before the connection is given up.
inline constexpr std::chrono::seconds kCancelGrace{1};

// What a connection's session is held to. Zero durations mean no limit.
struct SessionLimits {
  // At most this many statements stay prepared; the least recently used is
  // deallocated past that.
  int MaxPrepared = kDefaultMaxPreparedStatements;
  // The session's statement_timeout and idle_in_transaction_session_timeout
  // (the server's backstops).
  std::chrono::milliseconds StatementTimeout{0};
  std::chrono::milliseconds IdleInTransactionTimeout{0};
  // The client's bound on one statement's wait for the server (and on
  // opening a connection): past it the statement fails with a timed-out
  // UnavailableError and the connection is given up, so a server that
  // stops answering holds no caller longer than this.
  std::chrono::milliseconds Wait{0};
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Thread safety: one thread at a time (the pool hands it out exclusively).
class Connection {
 public:
  // Opens a connection; fails when ctx ends, connect_timeout passes or
  // limit (if any) passes first. Every session runs with TimeZone UTC,
  // DateStyle ISO and bytea_output hex, whatever the server's or database's
  // defaults: the row decoding reads those forms; and with the timeouts of
  // limits. Failures are UnavailableErrors.
  static Result<std::unique_ptr<Connection>> Open(const Context& ctx, const ConnParams& params,
                                                  const SessionLimits& limits,
                                                  std::optional<SteadyTime> limit = std::nullopt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement. With parameters it is prepared once per connection
  // (cached by its text); without, it runs as an unnamed statement. A
  // context that ends while the statement runs cancels it on the server.
  // The wait for the server ends with the context (after kCancelGrace for
  // the cancel) or limits.Wait; a connection given up then is not Alive.
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params);

  struct Statement {
    std::string_view sql;
    std::span<const Param> params;
  };
  // Runs statements as one pipeline: all are sent, then their results read
  // in order, one round trip once they are prepared. Each gets its rows or
  // its error; those after a failure are skipped by the server
  // (ErrPipelineAborted). Cancellation and waits as for Run.
  std::vector<Result<Rows>> RunPipeline(const Context& ctx, std::span<const Statement> statements);

  // False once the connection is unusable or left inside a transaction;
  // the pool then drops it instead of handing it out again.
  bool Reusable() const;
  // False once the connection to the server is lost.
  bool Alive() const;
  // Takes in, without blocking, what the server sent while the connection
  // sat idle; false when that shows the server closed it (a restart, a
  // terminated backend, an idle timeout).
  bool Probe();

 private:
  Connection(pg_conn* conn, std::shared_ptr<CancelSlot> cancel, const SessionLimits& limits, int done_fd);
  Result<std::string> Prepared(const Context& ctx, SteadyTime limit, std::string_view sql,
                               std::span<const Param> params);
  void EvictPrepared(const Context& ctx, SteadyTime limit);
  Result<Rows> RunArmed(const Context& ctx, SteadyTime limit, std::string_view sql, std::span<const Param> params);
  std::vector<Result<Rows>> PipelineArmed(const Context& ctx, SteadyTime limit, std::span<const Statement> statements);
  // Runs body(limit) with the cancel armed for ctx (see Run).
  template <class F>
  auto Armed(const Context& ctx, F body);
  // Sends one statement (prepared when it has parameters) without waiting.
  Error Send(const Context& ctx, SteadyTime limit, std::string_view sql, std::span<const Param> params);
  // The results of the command sent last: the last success, or the first
  // failure.
  Result<std::shared_ptr<const pg_result>> Finish(const Context& ctx, SteadyTime limit);
  // Sends what is queued and waits until a result can be read without
  // blocking; gives the connection up when the wait ends first.
  Error Await(const Context& ctx, SteadyTime limit);
  Error ConnError() const;
  Error GiveUp(const Context& ctx);

  struct PreparedStatement {
    std::string name;
    std::list<std::string>::iterator use;  // its place in lru_
  };

  pg_conn* conn_;
  std::shared_ptr<CancelSlot> cancel_;
  const SessionLimits limits_;
  const int done_fd_;  // an eventfd written when a statement's context ends
  bool given_up_ = false;
  std::unordered_map<std::string, PreparedStatement> prepared_;  // key: sql + parameter types
  std::list<std::string> lru_;                                   // keys, most recently used first
  uint64_t next_statement_ = 0;
};

}  // namespace vorerero::pdb::detail
