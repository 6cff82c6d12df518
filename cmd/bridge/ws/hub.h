// The web console's websocket hub as other packages reach it: publishers
// hand it events, which it fans out to the console pages subscribed.
#pragma once

#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace vorerero::bridge::ws {

struct wsMessage {
  std::string Type;
  bool AdminOnly = false;
  // JSON text of the event's data; empty for null.
  std::string Content;
};

// Thread safety: any thread.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual bool IsWebSocketRunning() const = 0;
  // Whether anyone would receive an event now: a publisher skips building
  // its content when not. Cheap (no lock).
  virtual bool HasSubscribers() const { return IsWebSocketRunning(); }
  // Hands the message to every subscriber's queue; never waits on a
  // subscriber.
  virtual void WebSocketBroadcast(const wsMessage& m) = 0;
  // The same, but gives up when ctx ends first (its error). A hub whose
  // loop can wait on a Context overrides this; the default waits as above.
  virtual Error WebSocketBroadcast(const Context& ctx, const wsMessage& m) {
    if (ctx.Done()) return ctx.Err();
    WebSocketBroadcast(m);
    return {};
  }
};

// The process's hub; not running until StartWebSocketHub
// (web_socket_hub.h).
Hub& ProcessHub();

}  // namespace vorerero::bridge::ws
