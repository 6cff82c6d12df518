// The web console's websocket hub as other packages reach it. The hub
// itself arrives with the web console; until then it is never running.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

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
  // The same, but gives up when ctx ends first (its error). A hub whose
  // loop can wait on a Context overrides this; the default waits as above.
  virtual Error WebSocketBroadcast(const Context& ctx, const wsMessage& m) {
    if (ctx.Done()) return ctx.Err();
    WebSocketBroadcast(m);
    return {};
  }
};

// The process's hub.
Hub& ProcessHub();

}  // namespace vorerero::bridge::ws
