#include "cmd/bridge/webio/websocket_handler.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "cmd/auth/console_tokens.h"
#include "cmd/bridge/ws/web_socket_hub.h"
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"
#include "pkg/auth/jwt.h"
#include "pkg/base/ascii.h"
#include "pkg/http/websocket.h"
#include "pkg/iamsys/handles.h"

namespace vorerero::bridge::webio {

namespace {

using namespace std::chrono_literals;

// The handshake, the token's arrival and the refusal's close each get this
// long; a token is far below the read limit.
constexpr std::chrono::milliseconds kHandshakeTimeout = 10s;
constexpr size_t kTokenLimit = 4096;

const Error errHubNotRunning = errors::New("websocket: the hub is not running");
const Error errForeignOrigin = errors::New("websocket: request origin not allowed by Upgrader.CheckOrigin");

void logError(const std::string& msg, const Error& err) { logger::Error(msg, {{"error", err.Message()}}); }

void refuse(const std::shared_ptr<http::WebSocketConn>& conn) {
  conn->Close(4000, "Invalid token", kHandshakeTimeout, [](const Error&) {});
}

// The subscriber whose token message arrived: verified, then given to the
// hub. Reads the identity store, so it runs on the checks' thread.
void admit(const std::shared_ptr<http::WebSocketConn>& conn, std::string token) {
  auto* hub = ws::RunningHub();
  auto parsed = auth::jwt::Parse(token, cmd::VorereroIamFuncCallback);
  if (!parsed) return refuse(conn);
  auto claims = auth::jwt::StandardClaims::FromJSON(parsed->Claims);
  if (!claims) return refuse(conn);
  auto [user, code] = iamsys::GetUserHandleByName(Context::Background(), claims->Subject);
  if (code != iamsys::code::kNone || !user || hub == nullptr) {
    logError("error getting user from web token", iamsys::CodeMessageError(code));
    conn->Drop();
    return;
  }
  std::optional<std::chrono::system_clock::time_point> expires;
  if (claims->ExpiresAt != 0) expires = std::chrono::system_clock::time_point(std::chrono::seconds(claims->ExpiresAt));
  hub->RegisterNewClient(conn, user->IsAdmin(), std::move(token), expires);
}

// One thread that verifies arrived tokens in turn, so that neither a
// request worker nor the event loop waits on the identity store. Its queue
// is bounded: past it a connection is dropped.
class tokenChecks {
 public:
  tokenChecks() : thread_([this] { run(); }) {}
  ~tokenChecks() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  tokenChecks(const tokenChecks&) = delete;
  tokenChecks& operator=(const tokenChecks&) = delete;

  bool submit(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      if (jobs_.size() >= kMaxPending) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kMaxPending = 1024;

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

tokenChecks& checks() {
  static tokenChecks c;
  return c;
}

}  // namespace

bool originAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return ascii::EqualFold(rest, host);
}

bool consoleTokenValid(const std::string& token) {
  return auth::jwt::Parse(token, cmd::VorereroIamFuncCallback).has_value();
}

bool consoleTokenIsAdmin(const std::string& token) {
  auto parsed = auth::jwt::Parse(token, cmd::VorereroIamFuncCallback);
  if (!parsed) return false;
  auto claims = auth::jwt::StandardClaims::FromJSON(parsed->Claims);
  if (!claims) return false;
  auto [user, code] = iamsys::GetUserHandleByName(Context::Background(), claims->Subject);
  return code == iamsys::code::kNone && user && user->IsAdmin();
}

void WebSocketHandler(http::ResponseWriter& w, http::Request& r) {
  Context ctx = cmd::newContext(r, w, "WebSocketHandler");
  auto* hub = ws::RunningHub();
  if (hub == nullptr) {
    logError("Error upgrading connection.", errHubNotRunning);
    w.WriteHeader(501);
    return;
  }
  if (!originAllowed(http::HeaderGet(r.Header, "Origin"), r.Host)) {
    logError("Error upgrading connection.", errForeignOrigin);
    w.WriteHeader(403);
    return;
  }
  auto conn = http::UpgradeWebSocket(w, kHandshakeTimeout);
  if (!conn) {
    logError("Error upgrading connection.", conn.error());
    return;
  }
  // The worker is free once the handshake is answered: the token is read
  // on the connection's event loop, with its deadline and limit.
  std::shared_ptr<http::WebSocketConn> c = std::move(*conn);
  c->ReadMessage(kTokenLimit, kHandshakeTimeout, [c](Result<std::string> token) {
    if (!token) {
      logError("Error receiving token message from web client", token.error());
      c->Drop();
      return;
    }
    if (!checks().submit([c, t = std::move(*token)]() mutable { admit(c, std::move(t)); })) c->Drop();
  });
}

}  // namespace vorerero::bridge::webio
