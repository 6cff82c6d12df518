#include "pkg/pdb/connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "pkg/pdb/cancel_worker.h"
#include "pkg/pdb/pg_error.h"

namespace vorerero::pdb::detail {

const Error ErrPipelineAborted = errors::New("pdb: statement skipped after an earlier one of its pipeline failed");

namespace {

constexpr std::string_view kQueryCanceled = "57014";

// The session settings the row decoding relies on; given at start-up, they
// win over the server's and the database's defaults.
constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO -c bytea_output=hex";

struct ResultDeleter {
  void operator()(const pg_result* r) const { PQclear(const_cast<PGresult*>(r)); }
};

struct ConnFinisher {
  void operator()(PGconn* c) const { PQfinish(c); }
};

Error ResultError(const PGresult* r) {
  auto field = [&](int code) {
    const char* v = PQresultErrorField(r, code);
    return v ? std::string(v) : std::string();
  };
  PgError e{.Severity = field(PG_DIAG_SEVERITY_NONLOCALIZED),
            .Code = field(PG_DIAG_SQLSTATE),
            .Text = field(PG_DIAG_MESSAGE_PRIMARY),
            .Detail = field(PG_DIAG_MESSAGE_DETAIL)};
  if (e.Text.empty()) e.Text = PQresultErrorMessage(r);
  return e;
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// params with the session settings appended to any "options" given.
ConnParams WithSessionOptions(const ConnParams& params, const SessionLimits& limits) {
  std::string options(kSessionOptions);
  if (limits.StatementTimeout.count() > 0)
    options += fmt::format(" -c statement_timeout={}", limits.StatementTimeout.count());
  if (limits.IdleInTransactionTimeout.count() > 0)
    options += fmt::format(" -c idle_in_transaction_session_timeout={}", limits.IdleInTransactionTimeout.count());
  ConnParams out = params;
  auto it = std::find_if(out.begin(), out.end(), [](const auto& kv) { return kv.first == "options"; });
  if (it == out.end()) {
    out.emplace_back("options", std::move(options));
  } else {
    it->second = fmt::format("{} {}", it->second, options);
  }
  return out;
}

// Server errors that say nothing about the data: the server is going away,
// not yet accepting, out of connections, or ended the statement on its
// statement_timeout (when the caller's context did not end it).
bool UnavailableState(std::string_view code) {
  return code == "57P01" || code == "57P02" || code == "57P03" || code == "53300" || code == kQueryCanceled ||
         code.starts_with("08");
}

Error Unavailable(Error cause, bool timed_out = false) {
  return UnavailableError{.Cause = std::move(cause), .TimedOut = timed_out};
}

// The milliseconds until limit, at least 0, at most 2^30.
int MillisUntil(SteadyTime limit) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

constexpr SteadyTime kNoLimit = SteadyTime::max();

SteadyTime LimitAfter(std::chrono::milliseconds wait) {
  return wait.count() > 0 ? std::chrono::steady_clock::now() + wait : kNoLimit;
}

// The connect_timeout of params (seconds, as libpq reads it), else the
// default; nullopt for none.
std::optional<std::chrono::milliseconds> ConnectTimeout(const ConnParams& params) {
  for (const auto& [k, v] : params) {
    if (k != "connect_timeout") continue;
    char* end = nullptr;
    long secs = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str()) break;
    if (secs <= 0) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  return kDefaultConnectTimeout;
}

// An eventfd that becomes readable when a context ends, for poll().
class DoneSignal {
 public:
  explicit DoneSignal(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      registration_ = ctx.OnDone([fd = fd_] {
        uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);  // full only after 2^64 writes
      });
    }
  }
  ~DoneSignal() {
    registration_.Reset();
    if (fd_ >= 0) close(fd_);
  }
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  OnDoneRegistration registration_;
};

// Drives a connection started with PQconnectStartParams to its end, waiting
// on its socket until ctx ends or timeout passes.
Error WaitConnected(const Context& ctx, PGconn* conn, std::optional<std::chrono::milliseconds> timeout,
                    std::optional<SteadyTime> limit) {
  using std::chrono::steady_clock;
  const auto start = steady_clock::now();
  const std::optional<SteadyTime> bound = limit;
  DoneSignal done(ctx);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) return {};
    if (st == PGRES_POLLING_FAILED) return errors::Errorf("pdb: connect: {}", TrimNewline(PQerrorMessage(conn)));
    if (Error err = ctx.Err()) return errors::Wrap(err, "pdb: connect");
    // The time left before the earlier of the two limits; -1 waits without one.
    int wait_ms = -1;
    bool deadline_first = false;
    auto cap = [&](std::chrono::nanoseconds left, bool is_deadline) {
      auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (wait_ms < 0 || ms < wait_ms) {
        wait_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
        deadline_first = is_deadline;
      }
    };
    if (timeout) cap(*timeout - (steady_clock::now() - start), false);
    if (bound) cap(*bound - steady_clock::now(), false);
    if (auto deadline = ctx.Deadline()) cap(*deadline - Context::Clock::now(), true);
    pollfd fds[2] = {
        {.fd = PQsocket(conn), .events = static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT)},
        {.fd = done.fd(), .events = POLLIN}};
    int n = poll(fds, done.fd() >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("pdb: connect: poll: {}", std::strerror(errno));
    if (n == 0) {
      // The timer thread may not have marked the context yet.
      if (deadline_first) return errors::Wrap(ErrDeadlineExceeded, "pdb: connect");
      return errors::New("pdb: connect: timeout expired");
    }
    if (fds[1].revents) continue;  // the context ended: reported at the top
    st = PQconnectPoll(conn);
  }
}

// libpq ends a text value at its first NUL, so the statement would see less
// than its caller bound: a text parameter holding NUL is an error, never
// cut. Bytes travel with their length and may hold anything.
Error checkTextParams(std::span<const Param> params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p.IsNull() || p.Binary()) continue;
    if (p.Value()->find('\0') != std::string::npos) {
      return errors::Errorf("pdb: text parameter ${} holds a NUL byte", i + 1);
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const Context& ctx, const ConnParams& params,
                                                     const SessionLimits& limits, std::optional<SteadyTime> limit) {
  if (Error err = ctx.Err()) return Unexpected(errors::Wrap(err, "pdb: connect"));
  ConnParams session = WithSessionOptions(params, limits);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : session) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, ConnFinisher> conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return Unexpected(errors::New("pdb: out of memory opening a connection"));
  if (PQstatus(conn.get()) == CONNECTION_BAD)
    return Unexpected(Unavailable(errors::Errorf("pdb: connect: {}", TrimNewline(PQerrorMessage(conn.get())))));
  if (limits.Wait.count() > 0) {
    SteadyTime own = std::chrono::steady_clock::now() + limits.Wait;
    limit = limit ? std::min(*limit, own) : own;
  }
  if (Error err = WaitConnected(ctx, conn.get(), ConnectTimeout(params), limit)) {
    if (ctx.Done()) return Unexpected(err);
    return Unexpected(Unavailable(err));
  }
  // Statements are sent and awaited without blocking, so that a server that
  // stops answering holds no thread longer than the wait bound.
  if (PQsetnonblocking(conn.get(), 1) != 0)
    return Unexpected(Unavailable(errors::Errorf("pdb: connect: {}", TrimNewline(PQerrorMessage(conn.get())))));
  // Server notices ("... does not exist, skipping") are not errors; keep
  // them off the process's stderr.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  int done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_fd < 0) return Unexpected(errors::Errorf("pdb: eventfd: {}", std::strerror(errno)));
  auto cancel = std::make_shared<CancelSlot>(PQgetCancel(conn.get()));
  SessionLimits kept = limits;
  kept.MaxPrepared = std::max(1, limits.MaxPrepared);
  return std::unique_ptr<Connection>(new Connection(conn.release(), std::move(cancel), kept, done_fd));
}

Connection::Connection(pg_conn* conn, std::shared_ptr<CancelSlot> cancel, const SessionLimits& limits, int done_fd)
    : conn_(conn), cancel_(std::move(cancel)), limits_(limits), done_fd_(done_fd) {}

Connection::~Connection() {
  PQfinish(conn_);
  close(done_fd_);
}

bool Connection::Alive() const { return !given_up_ && PQstatus(conn_) == CONNECTION_OK; }

bool Connection::Reusable() const { return Alive() && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

bool Connection::Probe() {
  // A terminated backend sends its reason, then closes: the first read
  // takes the message (handed to the silenced notice processor), a later
  // one the end of the stream. libpq's socket is non-blocking.
  for (int i = 0; i < 4 && Alive(); ++i) {
    pollfd p{.fd = PQsocket(conn_), .events = POLLIN};
    if (poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_)) break;
  }
  return Alive();
}

Error Connection::ConnError() const {
  return Unavailable(errors::Errorf("pdb: {}", TrimNewline(PQerrorMessage(conn_))));
}

// The statement may still run on the server: the connection is closed
// rather than used again (its cancel, if any, is still sent).
Error Connection::GiveUp(const Context& ctx) {
  given_up_ = true;
  cancel_->Request();
  if (Error err = ctx.Err()) return errors::Wrap(err, "pdb: query");
  return Unavailable(errors::Errorf("pdb: the database did not answer within {} ms", limits_.Wait.count()),
                     /*timed_out=*/true);
}

Error Connection::Await(const Context& ctx, SteadyTime limit) {
  bool ended = false;
  for (;;) {
    // What the server sends is taken in even while ours is still queued:
    // it may be waiting for us to read before it reads on.
    int flushed = PQflush(conn_);
    if (flushed < 0 || !PQconsumeInput(conn_)) return ConnError();
    if (flushed == 0 && !PQisBusy(conn_)) return {};
    // After the context's end its cancel gets a short while to end the
    // statement; the OnDone callback of Run has already asked for it.
    if (!ended && ctx.Done()) {
      ended = true;
      limit = std::min(limit, std::chrono::steady_clock::now() + kCancelGrace);
    }
    int wait_ms = limit == kNoLimit ? -1 : MillisUntil(limit);
    if (wait_ms == 0) return GiveUp(ctx);
    pollfd fds[2] = {{.fd = PQsocket(conn_), .events = static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0))},
                     {.fd = done_fd_, .events = POLLIN}};
    int n = poll(fds, ended ? 1 : 2, wait_ms);
    if (n < 0 && errno != EINTR) return Unavailable(errors::Errorf("pdb: poll: {}", std::strerror(errno)));
  }
}

Result<std::shared_ptr<const pg_result>> Connection::Finish(const Context& ctx, SteadyTime limit) {
  std::shared_ptr<const pg_result> first_error, last;
  bool aborted = false;  // skipped: an earlier statement of the pipeline failed
  for (;;) {
    VORERERO_RETURN_IF_ERROR(Await(ctx, limit));
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    std::shared_ptr<const pg_result> res(r, ResultDeleter());
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      last = res;
    } else if (st == PGRES_PIPELINE_ABORTED) {
      aborted = true;
    } else if (!first_error) {
      first_error = res;
    }
  }
  if (first_error) {
    Error err = ResultError(first_error.get());
    std::string code = SQLState(err);
    if (ctx.Done() && code == kQueryCanceled) return Unexpected(errors::Wrap(ctx.Err(), "pdb: query"));
    if (UnavailableState(code)) return Unexpected(Unavailable(err, /*timed_out=*/code == kQueryCanceled));
    return Unexpected(err);
  }
  if (aborted) return Unexpected(ErrPipelineAborted);
  if (!last) return Unexpected(ConnError());
  return last;
}

Result<std::string> Connection::Prepared(const Context& ctx, SteadyTime limit, std::string_view sql,
                                         std::span<const Param> params) {
  std::string key(sql);
  key.push_back('\0');
  std::vector<Oid> types;
  for (const Param& p : params) {
    types.push_back(p.Type());
    key += fmt::format("{}{},", p.Binary() ? 'b' : 't', p.Type());
  }
  if (auto it = prepared_.find(key); it != prepared_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.use);
    return it->second.name;
  }
  std::string name = fmt::format("vorerero_s{}", next_statement_++);
  if (!PQsendPrepare(conn_, name.c_str(), std::string(sql).c_str(), static_cast<int>(types.size()), types.data()))
    return Unexpected(ConnError());
  VORERERO_RETURN_IF_ERROR(Finish(ctx, limit));
  lru_.push_front(key);
  prepared_.emplace(std::move(key), PreparedStatement{name, lru_.begin()});
  EvictPrepared(ctx, limit);
  return name;
}

void Connection::EvictPrepared(const Context& ctx, SteadyTime limit) {
  while (static_cast<int>(prepared_.size()) > limits_.MaxPrepared && !given_up_) {
    auto it = prepared_.find(lru_.back());
    // The name is one of ours, never outside input.
    if (!PQsendQuery(conn_, fmt::format("DEALLOCATE {}", it->second.name).c_str())) return;
    // Still prepared on the server: keep it known and try again later.
    if (!Finish(ctx, limit)) return;
    prepared_.erase(it);
    lru_.pop_back();
  }
}

Error Connection::Send(const Context& ctx, SteadyTime limit, std::string_view sql, std::span<const Param> params) {
  int sent;
  if (params.empty()) {
    sent = PQsendQueryParams(conn_, std::string(sql).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  } else {
    VORERERO_TRY(std::string name, Prepared(ctx, limit, sql, params));
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.IsNull() ? nullptr : p.Value()->data());
      lengths.push_back(p.IsNull() ? 0 : static_cast<int>(p.Value()->size()));
      formats.push_back(p.Binary() ? 1 : 0);
    }
    sent = PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                               formats.data(), 0);
  }
  return sent ? Error() : ConnError();
}

Result<Rows> Connection::RunArmed(const Context& ctx, SteadyTime limit, std::string_view sql,
                                  std::span<const Param> params) {
  VORERERO_RETURN_IF_ERROR(Send(ctx, limit, sql, params));
  // A cancel that came between the check in Run and the send found nothing
  // running on the server; ask again now that the statement is there.
  if (ctx.Done()) cancel_->Request();
  VORERERO_TRY(auto last, Finish(ctx, limit));
  return Rows(std::move(last));
}

std::vector<Result<Rows>> Connection::PipelineArmed(const Context& ctx, SteadyTime limit,
                                                    std::span<const Statement> statements) {
  std::vector<Result<Rows>> out;
  auto failRest = [&](const Error& err) {
    while (out.size() < statements.size()) out.emplace_back(Unexpected(err));
    return std::move(out);
  };
  // Preparing is a round trip of its own, outside the pipeline, once per
  // connection; a batch the cache could not hold prepared at once runs
  // one statement after another instead.
  if (static_cast<int>(statements.size()) > limits_.MaxPrepared) {
    for (const Statement& s : statements) {
      if (!out.empty() && !out.back()) return failRest(ErrPipelineAborted);
      out.push_back(RunArmed(ctx, limit, s.sql, s.params));
    }
    return out;
  }
  for (const Statement& s : statements) {
    if (s.params.empty()) continue;
    if (auto name = Prepared(ctx, limit, s.sql, s.params); !name) return failRest(name.error());
  }
  if (!PQenterPipelineMode(conn_)) return failRest(ConnError());
  for (const Statement& s : statements) {
    if (Error err = Send(ctx, limit, s.sql, s.params)) {
      given_up_ = true;  // half a pipeline sent: the connection's state is unknown
      return failRest(err);
    }
  }
  if (!PQpipelineSync(conn_)) {
    given_up_ = true;
    return failRest(ConnError());
  }
  if (ctx.Done()) cancel_->Request();
  for (size_t i = 0; i < statements.size(); ++i) {
    auto res = Finish(ctx, limit);
    if (!res && !Alive()) return failRest(res.error());
    if (res) {
      out.emplace_back(Rows(*std::move(res)));
    } else {
      out.emplace_back(Unexpected(res.error()));
    }
  }
  // The end of the pipeline, then back to one statement at a time.
  for (;;) {
    if (Error err = Await(ctx, limit)) {
      given_up_ = true;
      return out;
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) continue;
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  if (!PQexitPipelineMode(conn_)) given_up_ = true;
  return out;
}

template <class F>
auto Connection::Armed(const Context& ctx, F body) {
  const SteadyTime limit = LimitAfter(limits_.Wait);
  uint64_t drained;
  while (read(done_fd_, &drained, sizeof drained) > 0) {
  }
  // While the statement runs, the end of ctx queues a cancel for it and
  // wakes the wait; the registration goes first, then the slot is disarmed
  // (see CancelSlot).
  cancel_->Arm();
  OnDoneRegistration cancel_on_done = ctx.OnDone([slot = cancel_.get(), fd = done_fd_] {
    slot->Request();
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);  // full only after 2^64 writes
  });
  auto res = body(limit);
  cancel_on_done.Reset();
  if (given_up_) return res;  // the slot stays armed: its cancel is still to be sent
  if (!cancel_->Disarm(std::min(limit, std::chrono::steady_clock::now() + kCancelGrace))) given_up_ = true;
  return res;
}

Result<Rows> Connection::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (Error err = ctx.Err()) return Unexpected(err);
  if (given_up_) return Unexpected(Unavailable(errors::New("pdb: the connection was given up"), true));
  if (Error err = checkTextParams(params)) return Unexpected(err);
  return Armed(ctx, [&](SteadyTime limit) { return RunArmed(ctx, limit, sql, params); });
}

std::vector<Result<Rows>> Connection::RunPipeline(const Context& ctx, std::span<const Statement> statements) {
  Error refused = ctx.Err();
  if (!refused && given_up_) refused = Unavailable(errors::New("pdb: the connection was given up"), true);
  for (const Statement& s : statements) {
    if (!refused) refused = checkTextParams(s.params);
  }
  if (refused) return std::vector<Result<Rows>>(statements.size(), Result<Rows>(Unexpected(refused)));
  return Armed(ctx, [&](SteadyTime limit) { return PipelineArmed(ctx, limit, statements); });
}

}  // namespace vorerero::pdb::detail
