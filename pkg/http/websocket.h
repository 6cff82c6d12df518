// A websocket connection as handlers see it, and how a handler takes one
// over from the HTTP server. The server's reply writer implements
// WebSocketUpgrader; a handler asks for it with dynamic_cast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/http/request.h"

namespace vorerero::http {

// One upgraded connection. Operations run on the connection's event loop
// and complete there: callbacks must not block. One read and one write (a
// text, ping or close frame) may be in progress at once; a write started
// while one is in progress fails.
// Thread safety: any thread.
class WebSocketConn {
 public:
  using Done = std::function<void(Error)>;
  virtual ~WebSocketConn() = default;

  // Reads one message (text or binary) of at most limit bytes within
  // timeout; a longer one, a close or the deadline fails it.
  virtual void ReadMessage(size_t limit, std::chrono::milliseconds timeout,
                           std::function<void(Result<std::string>)> done) = 0;
  // From now on reads without end: pings are answered, a close frame is
  // answered and ends the connection, data messages are dropped. gone runs
  // once when the peer closes or the read fails.
  virtual void DiscardIncoming(size_t limit, std::function<void()> gone) = 0;

  // One text frame (shared: one event goes to many connections); the
  // connection is closed when it takes longer than timeout.
  virtual void WriteText(std::shared_ptr<const std::string> text, std::chrono::milliseconds timeout, Done done) = 0;
  // A ping with an empty payload, with the same deadline rule.
  virtual void Ping(std::chrono::milliseconds timeout, Done done) = 0;
  // A close frame with code and reason (code 0: an empty payload), then the
  // connection ends.
  virtual void Close(uint16_t code, std::string reason, std::chrono::milliseconds timeout, Done done) = 0;
  // Ends the connection without a close frame.
  virtual void Drop() = 0;
};

class WebSocketUpgrader {
 public:
  virtual ~WebSocketUpgrader() = default;
  // Answers the request's upgrade (101) within timeout and takes the
  // connection from the HTTP server: once this returns the reply writer
  // writes nothing more. A request that is no websocket handshake is
  // answered with the error status here, and its error given.
  // REQUIRES: nothing written to the reply yet; called once.
  virtual Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(std::chrono::milliseconds timeout) = 0;
};

// The upgrade through w, or through the writer that w wraps: a wrapping
// writer forwards with this too. Fails when no writer can hand over its
// connection.
inline Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(ResponseWriter& w, std::chrono::milliseconds timeout) {
  static const Error notUpgradable = errors::New("websocket: the connection cannot be upgraded");
  auto* u = dynamic_cast<WebSocketUpgrader*>(&w);
  if (u == nullptr) return Unexpected(notUpgradable);
  return u->UpgradeWebSocket(timeout);
}

}  // namespace vorerero::http
