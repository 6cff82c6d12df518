/*
 * Lends out connections under a limit and puts hooks around the statements run on them. Acquire
 * takes an idle connection or opens one, and the Conn it returns gives it back through Release
 * when destroyed. A statement on the Pool goes through Run, then Conn::QueryParams and RunHooked.
 * Copies of a Pool and the Conns taken from it share one PoolState, whose mutex is let go before a
 * connection is probed, opened or closed, so that slow network work does not hold up other
 * threads.
 */
#include "pkg/pdb/pool.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/ascii.h"
#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/tx.h"  // Conn::Begin

namespace vorerero::pdb {

const Error ErrPoolClosed = errors::New("pdb: database is closed");

namespace detail {

struct PoolState {
  PoolConfig config;
  SessionLimits limits;

  std::mutex mu;  // guards idle, open, closed
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  // Idle, lent and still opening connections together. Acquire counts a new one before opening it,
  // so threads opening at once cannot exceed MaxConns.
  int open = 0;
  bool closed = false;

  std::shared_mutex hooks_mu;  // guards hooks
  std::vector<std::shared_ptr<QueryHook>> hooks;

  // With fresh set the connection is a newly opened one: an idle one is
  // closed to make room when the pool is full.
  static Result<Conn> Acquire(const std::shared_ptr<PoolState>& self, const Context& ctx, bool fresh);
  // Gives up a slot whose connection was dropped or never opened.
  void Forget() {
    std::lock_guard lock(mu);
    --open;
    cv.notify_one();
  }
};

Result<Conn> PoolState::Acquire(const std::shared_ptr<PoolState>& self, const Context& ctx, bool fresh) {
  PoolState& s = *self;
  // One deadline covers the whole call: waiting, dropping dead idle connections and opening a new
  // one.
  const SteadyTime limit =
      s.limits.Wait.count() > 0 ? std::chrono::steady_clock::now() + s.limits.Wait : SteadyTime::max();
  // The mutex is taken before notifying so that a context ending between a waiter's test of
  // ctx.Done() and its sleep is not missed.
  OnDoneRegistration wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  for (;;) {
    std::unique_ptr<Connection> idle;
    {
      std::unique_lock lock(s.mu);
      bool ready = s.cv.wait_until(
          lock, limit, [&] { return s.closed || ctx.Done() || !s.idle.empty() || s.open < s.config.MaxConns; });
      if (s.closed) return Unexpected(ErrPoolClosed);
      if (ctx.Done()) return Unexpected(ctx.Err());
      if (!ready) {
        return Unexpected(Error(
            UnavailableError{.Cause = errors::Errorf("pdb: no connection was free within {} ms", s.limits.Wait.count()),
                             .TimedOut = true}));
      }
      // With MaxConns 3, open 3 and one idle, a fresh request takes the idle one just to close it,
      // and open stays 3. With open 2 it leaves the idle one alone and open becomes 3.
      if (!s.idle.empty() && (!fresh || s.open >= s.config.MaxConns)) {
        idle = std::move(s.idle.back());
        s.idle.pop_back();
      }
      // An idle connection closed for a fresh one leaves its slot to it.
      if (!idle) ++s.open;
    }
    if (idle && !fresh) {
      // A dead connection gives up its slot and the loop tries again, so one call can clear
      // several of them.
      if (idle->Probe()) return Conn(self, std::move(idle));
      idle.reset();  // dead: closed outside the lock
      s.Forget();
      continue;
    }
    // Closed before the new one opens, so the two do not exist side by side.
    idle.reset();
    auto c = Connection::Open(ctx, s.config.Params, s.limits, limit);
    if (!c) {
      s.Forget();
      return Unexpected(c.error());
    }
    return Conn(self, std::move(*c));
  }
}

namespace {

// Whether a statement that failed with its connection lost may simply run
// again: one that reads (or BEGIN) changes nothing if it did run.
bool RepeatableWhenLost(std::string_view sql) {
  // Leading spaces and parentheses are skipped and case is ignored: " (select 1)" gives SELECT. A
  // text that starts otherwise, with WITH or a comment for instance, counts as not repeatable.
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word = ascii::ToUpper(sql.substr(i, j - i));
  return word == "SELECT" || word == "SHOW" || word == "BEGIN";
}

}  // namespace

Result<Rows> RunHooked(PoolState& pool, Connection& conn, const Context& ctx, std::string_view sql,
                       std::span<const Param> params) {
  // The hooks run from a copy, without hooks_mu held, so a hook may call AddQueryHook without
  // deadlock. One added midway sees neither half of this statement.
  std::vector<std::shared_ptr<QueryHook>> hooks;
  {
    std::shared_lock lock(pool.hooks_mu);
    hooks = pool.hooks;
  }
  for (const auto& h : hooks) h->BeforeQuery(QueryEvent{.Ctx = ctx, .Query = sql, .Params = params});
  auto start = std::chrono::steady_clock::now();
  auto res = conn.Run(ctx, sql, params);
  if (!hooks.empty()) {
    QueryEvent ev{.Ctx = ctx,
                  .Query = sql,
                  .Params = params,
                  .Err = res ? Error() : res.error(),
                  .Elapsed = std::chrono::steady_clock::now() - start};
    for (const auto& h : hooks) h->AfterQuery(ev);
  }
  return res;
}

std::vector<Result<Rows>> RunHookedPipeline(PoolState& pool, Connection& conn, const Context& ctx,
                                            std::span<const Connection::Statement> statements) {
  std::vector<std::shared_ptr<QueryHook>> hooks;
  {
    std::shared_lock lock(pool.hooks_mu);
    hooks = pool.hooks;
  }
  for (const auto& s : statements) {
    for (const auto& h : hooks) h->BeforeQuery(QueryEvent{.Ctx = ctx, .Query = s.sql, .Params = s.params});
  }
  auto start = std::chrono::steady_clock::now();
  auto res = conn.RunPipeline(ctx, statements);
  if (!hooks.empty()) {
    // The pipeline is timed as a whole, so its statements share one Elapsed. BeforeQuery has run
    // for all of them before the first AfterQuery.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (size_t i = 0; i < statements.size(); ++i) {
      QueryEvent ev{.Ctx = ctx,
                    .Query = statements[i].sql,
                    .Params = statements[i].params,
                    .Err = res[i] ? Error() : res[i].error(),
                    .Elapsed = elapsed};
      for (const auto& h : hooks) h->AfterQuery(ev);
    }
  }
  return res;
}

}  // namespace detail

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

// Does nothing on a moved-from or already released Conn. Afterwards conn_ is empty, so later
// statements on this Conn fail with ErrPoolClosed.
void Conn::Release() {
  if (!conn_ || !pool_) return;
  std::unique_ptr<detail::Connection> c = std::move(conn_);
  {
    std::lock_guard lock(pool_->mu);
    if (!c->Reusable() || pool_->closed) {
      --pool_->open;
    } else {
      pool_->idle.push_back(std::move(c));
    }
    pool_->cv.notify_one();
  }
  // A connection not kept closes here, outside the lock.
}

bool Conn::Alive() const { return conn_ && conn_->Alive(); }

Result<Rows> Conn::QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Unexpected(ErrPoolClosed);
  return detail::RunHooked(*pool_, *conn_, ctx, sql, params);
}

std::vector<Result<Rows>> Conn::Pipeline(const Context& ctx,
                                         std::span<const detail::Connection::Statement> statements) {
  if (!conn_) return std::vector<Result<Rows>>(statements.size(), Result<Rows>(Unexpected(ErrPoolClosed)));
  return detail::RunHookedPipeline(*pool_, *conn_, ctx, statements);
}

Error Conn::Reopen(const Context& ctx) {
  if (!pool_) return ErrPoolClosed;
  std::shared_ptr<detail::PoolState> pool = pool_;
  Release();
  // Asks for a fresh one because other idle connections may have died with this one.
  VORERERO_TRY(Conn fresh, detail::PoolState::Acquire(pool, ctx, true));
  *this = std::move(fresh);
  return {};
}

Result<Tx> Conn::Begin(Conn conn, const Context& ctx) {
  VORERERO_RETURN_IF_ERROR(conn.QueryParams(ctx, "BEGIN", {}));
  return Tx(std::move(conn), ctx);
}

Pool::Pool(PoolConfig config) : state_(std::make_shared<detail::PoolState>()) {
  state_->config = std::move(config);
  // With no slots at all, Acquire could find nothing to wait for.
  if (state_->config.MaxConns < 1) state_->config.MaxConns = 1;
  const PoolConfig& c = state_->config;
  // Read from the stored copy, since config was moved from. Negative timeouts count as 0, and
  // without a StatementTimeout the client's Wait sets no bound either.
  state_->limits = detail::SessionLimits{
      .MaxPrepared = c.MaxPreparedStatements,
      .StatementTimeout = std::max(std::chrono::milliseconds(0), c.StatementTimeout),
      .IdleInTransactionTimeout = std::max(std::chrono::milliseconds(0), c.IdleInTransactionTimeout),
      .Wait = c.StatementTimeout.count() > 0 ? c.StatementTimeout + detail::kStatementWaitGrace
                                             : std::chrono::milliseconds(0)};
}

Result<Conn> Pool::Acquire(const Context& ctx) const {
  if (!state_) return Unexpected(ErrPoolClosed);
  return detail::PoolState::Acquire(state_, ctx, false);
}

Result<std::pair<Conn, Rows>> Pool::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) const {
  if (!state_) return Unexpected(ErrPoolClosed);
  // The second pass opens a new connection, as the other idle ones may be dead too. conn leaves
  // scope between the passes, which frees its slot: with MaxConns 1 the second Acquire would
  // otherwise wait for it.
  for (bool fresh : {false, true}) {
    VORERERO_TRY(Conn conn, detail::PoolState::Acquire(state_, ctx, fresh));
    auto rows = conn.QueryParams(ctx, sql, params);
    if (rows) return std::pair<Conn, Rows>(std::move(conn), std::move(*rows));
    // A statement that got no answer in time may still run: never again.
    const Error& err = rows.error();
    const auto* unavailable = errors::As<UnavailableError>(err);
    // If the connection is still alive, its loss was not the cause, as with a duplicate key, and
    // the error goes straight to the caller.
    if (fresh || conn.Alive() || ctx.Done() || !detail::RepeatableWhenLost(sql) ||
        (unavailable && unavailable->TimedOut)) {
      return Unexpected(err);
    }
  }
  return Unexpected(ErrPoolClosed);  // not reached
}

// Goes through Run so that a BEGIN lost with its connection is repeated. The Tx must keep the very
// connection that BEGIN ran on.
Result<Tx> Pool::Begin(const Context& ctx) const {
  VORERERO_TRY(auto begun, Run(ctx, "BEGIN", {}));
  return Tx(std::move(begun.first), ctx);
}

Result<Tx> Pool::BeginDeferred(const Context& ctx) const {
  VORERERO_TRY(Conn conn, Acquire(ctx));
  return Tx(std::move(conn), ctx, false);
}

Result<Rows> Pool::QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params) const {
  VORERERO_TRY(auto res, Run(ctx, sql, params));
  // The connection has left this call's hands, back to the pool or closed, by the time the caller
  // gets the rows.
  return std::move(res.second);
}

void Pool::AddQueryHook(std::shared_ptr<QueryHook> hook) const {
  if (!state_) return;
  std::unique_lock lock(state_->hooks_mu);
  state_->hooks.push_back(std::move(hook));
}

void Pool::Close() const {
  if (!state_) return;
  std::vector<std::unique_ptr<detail::Connection>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
    // Lent connections stay counted until Release sees closed: open 5 with 3 idle leaves 2. A
    // second call finds idle empty and subtracts 0.
    state_->open -= static_cast<int>(idle.size());
    // Wakes every waiter, since each has to return ErrPoolClosed. The swapped-out connections
    // close after the lock is released.
    state_->cv.notify_all();
  }
}

}  // namespace vorerero::pdb
