#include "cmd/bridge/ws/hub.h"

#include <atomic>

#include "cmd/bridge/ws/web_socket_hub.h"

namespace vorerero::bridge::ws {

namespace {

std::atomic<WebSocketHub*> running{nullptr};

// What callers keep a pointer to from before start-up on: it forwards to
// the hub once one runs.
class processHub final : public Hub {
 public:
  bool IsWebSocketRunning() const override { return running.load(std::memory_order_acquire) != nullptr; }
  bool HasSubscribers() const override {
    auto* h = running.load(std::memory_order_acquire);
    return h != nullptr && h->HasSubscribers();
  }
  void WebSocketBroadcast(const wsMessage& m) override {
    if (auto* h = running.load(std::memory_order_acquire)) h->WebSocketBroadcast(m);
  }
};

}  // namespace

Hub& ProcessHub() {
  static processHub hub;
  return hub;
}

WebSocketHub* RunningHub() { return running.load(std::memory_order_acquire); }

void StartWebSocketHub(HubServices services, HubTimes times) {
  // Never destroyed: publishers may run until the process ends.
  auto* hub = new WebSocketHub(std::move(services), times);  // NOLINT(cppcoreguidelines-owning-memory)
  WebSocketHub* none = nullptr;
  if (!running.compare_exchange_strong(none, hub, std::memory_order_acq_rel)) {
    delete hub;  // NOLINT(cppcoreguidelines-owning-memory)
    return;
  }
  hub->HookLogOutput();
}

}  // namespace vorerero::bridge::ws
