#include "pkg/pdb/config_listener.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vorerero::pdb {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Session = std::unique_ptr<PGconn, ConnCloser>;

constexpr auto kFirstRetry = std::chrono::milliseconds(10);
constexpr auto kLastRetry = std::chrono::milliseconds(1000);
// A server that takes longer than this to accept the session is tried again.
constexpr int kConnectWaitMs = 10'000;

// Waits for the socket (events) or the stop signal; false on stop, on an
// error of poll or after waitMs without either.
bool awaitSocket(PGconn* conn, int stopFd, short events, int waitMs) {
  pollfd fds[2] = {{.fd = PQsocket(conn), .events = events}, {.fd = stopFd, .events = POLLIN}};
  const int n = poll(fds, 2, waitMs);
  return n > 0 && fds[1].revents == 0;
}

}  // namespace

ConfigListener::ConfigListener(detail::ConnParams params, std::function<void()> onChange)
    : params_(std::move(params)), onChange_(std::move(onChange)), thread_([this] { loop(); }) {}

ConfigListener::~ConfigListener() {
  stopping_.store(true);
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  thread_.join();
  if (stopFd_ >= 0) close(stopFd_);
}

void ConfigListener::loop() {
  auto retry = kFirstRetry;
  while (!stopping_.load()) {
    const auto began = std::chrono::steady_clock::now();
    session();
    listening_.store(false);
    // A session that lasted resets the waits; one that failed at once grows them.
    if (std::chrono::steady_clock::now() - began > kLastRetry) retry = kFirstRetry;
    pollfd stop{.fd = stopFd_, .events = POLLIN};
    if (poll(&stop, 1, static_cast<int>(retry.count())) != 0) break;
    retry = std::min(retry * 2, kLastRetry);
  }
}

void ConfigListener::session() {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params_) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Session conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) return;
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) return;
    if (!awaitSocket(conn.get(), stopFd_, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, kConnectWaitMs)) return;
    st = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return;
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  const std::string listen(kListenStatement);
  if (PQsendQuery(conn.get(), listen.c_str()) == 0) return;
  bool listened = false;
  for (;;) {
    const int flushed = PQflush(conn.get());  // 1: some of the LISTEN is still to be sent
    if (flushed < 0 || PQconsumeInput(conn.get()) == 0) return;
    // The LISTEN's own result (the notices come between statements).
    while (!listened && PQisBusy(conn.get()) == 0) {
      PGresult* r = PQgetResult(conn.get());
      if (r == nullptr) {
        listened = true;
        listening_.store(true);
        break;
      }
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return;
    }
    bool noticed = false;
    while (PGnotify* n = PQnotifies(conn.get())) {
      PQfreemem(n);
      noticed = true;
    }
    if (noticed) onChange_();
    if (PQstatus(conn.get()) != CONNECTION_OK) return;
    if (!awaitSocket(conn.get(), stopFd_, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), -1)) return;
  }
}

}  // namespace vorerero::pdb
