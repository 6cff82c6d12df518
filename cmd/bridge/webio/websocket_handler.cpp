#include "cmd/bridge/webio/websocket_handler.h"

#include <chrono>
#include <future>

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

Result<std::string> readToken(http::WebSocketConn& conn) {
  std::promise<Result<std::string>> got;
  auto fut = got.get_future();
  conn.ReadMessage(kTokenLimit, kHandshakeTimeout, [&got](Result<std::string> r) { got.set_value(std::move(r)); });
  return fut.get();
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
  auto token = readToken(**conn);
  if (!token) {
    logError("Error receiving token message from web client", token.error());
    (*conn)->Drop();
    return;
  }
  auto parsed = auth::jwt::Parse(*token, cmd::VorereroIamFuncCallback);
  if (!parsed) {
    (*conn)->Close(4000, "Invalid token", kHandshakeTimeout, [](const Error&) {});
    return;
  }
  auto claims = auth::jwt::StandardClaims::FromJSON(parsed->Claims);
  if (!claims) {
    (*conn)->Close(4000, "Invalid token", kHandshakeTimeout, [](const Error&) {});
    return;
  }
  auto [user, code] = iamsys::GetUserHandleByName(ctx, claims->Subject);
  if (code != iamsys::code::kNone || !user) {
    logError("error getting user from web token", iamsys::CodeMessageError(code));
    (*conn)->Drop();
    return;
  }
  std::optional<std::chrono::system_clock::time_point> expires;
  if (claims->ExpiresAt != 0) expires = std::chrono::system_clock::time_point(std::chrono::seconds(claims->ExpiresAt));
  hub->RegisterNewClient(std::move(*conn), user->IsAdmin(), std::move(*token), expires);
}

}  // namespace vorerero::bridge::webio
