// The web console's websocket hub as other packages reach it. The hub
// itself arrives with the web console; until then it is never running.
#pragma once

#include <string>

namespace vorerero::bridge::ws {

struct wsMessage {
  std::string Type;
  bool AdminOnly = false;
  std::string Content;
};

// Thread safety: any thread.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual bool IsWebSocketRunning() const = 0;
  // Blocks until the hub's run loop takes the message.
  virtual void WebSocketBroadcast(const wsMessage& m) = 0;
};

// The process's hub.
Hub& ProcessHub();

}  // namespace vorerero::bridge::ws
