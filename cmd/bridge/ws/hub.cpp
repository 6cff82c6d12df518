#include "cmd/bridge/ws/hub.h"

namespace vorerero::bridge::ws {

namespace {
class notStarted final : public Hub {
 public:
  bool IsWebSocketRunning() const override { return false; }
  void WebSocketBroadcast(const wsMessage&) override {}
};
}  // namespace

Hub& ProcessHub() {
  static notStarted hub;
  return hub;
}

}  // namespace vorerero::bridge::ws
