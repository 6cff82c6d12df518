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

namespace {

constexpr std::string_view kQueryCanceled = "57014";

// The session settings the row decoding relies on; given at start-up, they
// win over the server's and the database's defaults.
constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO -c bytea_output=hex";

struct ResultDeleter {
  void operator()(const pg_result* r) const { PQclear(const_cast<PGresult*>(r)); }
};
using ResultPtr = std::unique_ptr<const pg_result, ResultDeleter>;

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
ConnParams WithSessionOptions(const ConnParams& params) {
  ConnParams out = params;
  auto it = std::find_if(out.begin(), out.end(), [](const auto& kv) { return kv.first == "options"; });
  if (it == out.end()) {
    out.emplace_back("options", std::string(kSessionOptions));
  } else {
    it->second = fmt::format("{} {}", it->second, kSessionOptions);
  }
  return out;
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
Error WaitConnected(const Context& ctx, PGconn* conn, std::optional<std::chrono::milliseconds> timeout) {
  using std::chrono::steady_clock;
  const auto start = steady_clock::now();
  DoneSignal done(ctx);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) return {};
    if (st == PGRES_POLLING_FAILED) return errors::Errorf("pdb: connect: {}", TrimNewline(PQerrorMessage(conn)));
    if (Error err = ctx.Err()) return errors::Wrap(err, "pdb: connect");
    // The time left before the earlier of the two limits; -1 waits without one.
    int wait_ms = -1;
    bool deadline_first = false;
    auto limit = [&](std::chrono::nanoseconds left, bool is_deadline) {
      auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (wait_ms < 0 || ms < wait_ms) {
        wait_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
        deadline_first = is_deadline;
      }
    };
    if (timeout) limit(*timeout - (steady_clock::now() - start), false);
    if (auto deadline = ctx.Deadline()) limit(*deadline - Context::Clock::now(), true);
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

Result<std::unique_ptr<Connection>> Connection::Open(const Context& ctx, const ConnParams& params, int max_prepared) {
  if (Error err = ctx.Err()) return Unexpected(errors::Wrap(err, "pdb: connect"));
  ConnParams session = WithSessionOptions(params);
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
    return Unexpected(errors::Errorf("pdb: connect: {}", TrimNewline(PQerrorMessage(conn.get()))));
  if (Error err = WaitConnected(ctx, conn.get(), ConnectTimeout(params))) return Unexpected(err);
  // Server notices ("... does not exist, skipping") are not errors; keep
  // them off the process's stderr.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  auto cancel = std::make_shared<CancelSlot>(PQgetCancel(conn.get()));
  return std::unique_ptr<Connection>(new Connection(conn.release(), std::move(cancel), std::max(1, max_prepared)));
}

Connection::Connection(pg_conn* conn, std::shared_ptr<CancelSlot> cancel, int max_prepared)
    : conn_(conn), cancel_(std::move(cancel)), max_prepared_(max_prepared) {}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Alive() const { return PQstatus(conn_) == CONNECTION_OK; }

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

Error Connection::ConnError() const { return errors::Errorf("pdb: {}", TrimNewline(PQerrorMessage(conn_))); }

Result<std::string> Connection::Prepared(std::string_view sql, std::span<const Param> params) {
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
  ResultPtr res(PQprepare(conn_, name.c_str(), std::string(sql).c_str(), static_cast<int>(types.size()), types.data()));
  if (!res) return Unexpected(ConnError());
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Unexpected(ResultError(res.get()));
  lru_.push_front(key);
  prepared_.emplace(std::move(key), Statement{name, lru_.begin()});
  EvictPrepared();
  return name;
}

void Connection::EvictPrepared() {
  while (static_cast<int>(prepared_.size()) > max_prepared_) {
    auto it = prepared_.find(lru_.back());
    // The name is one of ours, never outside input.
    ResultPtr res(PQexec(conn_, fmt::format("DEALLOCATE {}", it->second.name).c_str()));
    // Still prepared on the server: keep it known and try again later.
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return;
    prepared_.erase(it);
    lru_.pop_back();
  }
}

Result<Rows> Connection::Collect(const Context& ctx) {
  std::shared_ptr<const pg_result> first_error, last;
  while (PGresult* r = PQgetResult(conn_)) {
    std::shared_ptr<const pg_result> res(r, ResultDeleter());
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      last = res;
    } else if (!first_error) {
      first_error = res;
    }
  }
  if (first_error) {
    Error err = ResultError(first_error.get());
    if (ctx.Done() && SQLState(err) == kQueryCanceled) return Unexpected(errors::Wrap(ctx.Err(), "pdb: query"));
    return Unexpected(err);
  }
  if (!last) return Unexpected(ConnError());
  return Rows(std::move(last));
}

Result<Rows> Connection::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (Error err = ctx.Err()) return Unexpected(err);
  if (Error err = checkTextParams(params)) return Unexpected(err);
  // While the statement runs, the end of ctx queues a cancel for it; the
  // registration goes first, then the slot is disarmed (see CancelSlot).
  ArmedStatement armed(*cancel_);
  OnDoneRegistration cancel_on_done = ctx.OnDone([slot = cancel_.get()] { slot->Request(); });
  int sent;
  if (params.empty()) {
    sent = PQsendQueryParams(conn_, std::string(sql).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  } else {
    auto name = Prepared(sql, params);
    if (!name) {
      if (ctx.Done() && SQLState(name.error()) == kQueryCanceled)
        return Unexpected(errors::Wrap(ctx.Err(), "pdb: query"));
      return Unexpected(name.error());
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const Param& p : params) {
      values.push_back(p.IsNull() ? nullptr : p.Value()->data());
      lengths.push_back(p.IsNull() ? 0 : static_cast<int>(p.Value()->size()));
      formats.push_back(p.Binary() ? 1 : 0);
    }
    sent = PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                               formats.data(), 0);
  }
  if (!sent) return Unexpected(ConnError());
  // A cancel that came between the check above and the send found nothing
  // running on the server; ask again now that the statement is there.
  if (ctx.Done()) cancel_->Request();
  return Collect(ctx);
}

}  // namespace vorerero::pdb::detail
