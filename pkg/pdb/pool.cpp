#include "pkg/pdb/pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pkg/pdb/tx.h"  // Conn::Begin

namespace vorerero::pdb {

const Error ErrPoolClosed = errors::New("pdb: database is closed");

namespace detail {

struct PoolState {
  PoolConfig config;

  std::mutex mu;  // guards idle, open, closed
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;
  bool closed = false;

  std::shared_mutex hooks_mu;  // guards hooks
  std::vector<std::shared_ptr<QueryHook>> hooks;
};

Result<Rows> RunHooked(PoolState& pool, Connection& conn, const Context& ctx, std::string_view sql,
                       std::span<const Param> params) {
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

void Conn::Release() {
  if (!conn_ || !pool_) return;
  std::unique_ptr<detail::Connection> c = std::move(conn_);
  std::lock_guard lock(pool_->mu);
  if (!c->Reusable() || pool_->closed) {
    --pool_->open;
    c.reset();
  } else {
    pool_->idle.push_back(std::move(c));
  }
  pool_->cv.notify_one();
}

Result<Rows> Conn::QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Unexpected(ErrPoolClosed);
  return detail::RunHooked(*pool_, *conn_, ctx, sql, params);
}

Result<Tx> Conn::Begin(Conn conn, const Context& ctx) {
  auto res = conn.QueryParams(ctx, "BEGIN", {});
  if (!res) return Unexpected(res.error());
  return Tx(std::move(conn), ctx);
}

Pool::Pool(PoolConfig config) : state_(std::make_shared<detail::PoolState>()) {
  state_->config = std::move(config);
  if (state_->config.MaxConns < 1) state_->config.MaxConns = 1;
}

Result<Conn> Pool::Acquire(const Context& ctx) const {
  if (!state_) return Unexpected(ErrPoolClosed);
  auto& s = *state_;
  OnDoneRegistration wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.closed || ctx.Done() || !s.idle.empty() || s.open < s.config.MaxConns; });
    if (s.closed) return Unexpected(ErrPoolClosed);
    if (ctx.Done()) return Unexpected(ctx.Err());
    if (!s.idle.empty()) {
      auto c = std::move(s.idle.back());
      s.idle.pop_back();
      return Conn(state_, std::move(c));
    }
    ++s.open;
  }
  auto c = detail::Connection::Open(s.config.Params);
  if (!c) {
    std::lock_guard lock(s.mu);
    --s.open;
    s.cv.notify_one();
    return Unexpected(c.error());
  }
  return Conn(state_, std::move(*c));
}

Result<Tx> Pool::Begin(const Context& ctx) const {
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  return Conn::Begin(std::move(*conn), ctx);
}

Result<Rows> Pool::QueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params) const {
  auto conn = Acquire(ctx);
  if (!conn) return Unexpected(conn.error());
  return conn->QueryParams(ctx, sql, params);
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
    state_->open -= static_cast<int>(idle.size());
    state_->cv.notify_all();
  }
}

}  // namespace vorerero::pdb
