// The hub's costs: one event fanned out to 100 console pages, and log lines
// from 8 threads while 100 administrators listen, beside the same logger
// with no hub listening (the anchor). Connections complete writes at once,
// so what is measured is the hub's own work.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "cmd/bridge/ws/web_socket_hub.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/output.h"

namespace vorerero::bridge::ws {
namespace {

using namespace std::chrono_literals;

class instantConn final : public http::WebSocketConn {
 public:
  void ReadMessage(size_t, std::chrono::milliseconds, std::function<void(Result<std::string>)>) override {}
  void DiscardIncoming(size_t, std::function<void()>) override {}
  void WriteText(std::shared_ptr<const std::string>, std::chrono::milliseconds, Done done) override { done({}); }
  void Ping(std::chrono::milliseconds, Done done) override { done({}); }
  void Close(uint16_t, std::string, std::chrono::milliseconds, Done done) override { done({}); }
  void Drop() override {}
};

HubTimes benchTimes() {
  HubTimes t;
  t.metricsEvery = 1h;
  t.pingEvery = 1h;
  t.tokenRecheck = 1h;
  return t;
}

std::unique_ptr<WebSocketHub> hubWith(int subscribers, bool admins) {
  auto hub = std::make_unique<WebSocketHub>(HubServices{}, benchTimes());
  for (int i = 0; i < subscribers; ++i) {
    hub->RegisterNewClient(std::make_shared<instantConn>(), admins, "t", std::nullopt);
  }
  return hub;
}

void BM_FanOutTo100(benchmark::State& state) {
  auto hub = hubWith(100, false);
  wsMessage m{.Type = "SYNC_STATE_UPDATED", .Content = R"({"vBucket":"b","state":"running"})"};
  for (auto _ : state) hub->WebSocketBroadcast(m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FanOutTo100);

// Lines through a JSON websocket output, with (arg 1) or without (arg 0)
// the hub hooked in and 100 administrators subscribed.
std::shared_ptr<logger::Logger> benchLogger;
std::unique_ptr<WebSocketHub> benchHub;

void BM_LogLines(benchmark::State& state) {
  if (state.thread_index() == 0) {
    benchLogger = std::make_shared<logger::OutputLogger>(
        std::vector<std::shared_ptr<logger::Output>>{logger::NewWebSocketOutput(logger::Encoding::Production)});
    if (state.range(0) == 1) {
      benchHub = hubWith(100, true);
      benchHub->HookLogOutput();
    }
  }
  for (auto _ : state) {
    benchLogger->Info("object stored", {{"bucket", "photos"}, {"object", "2020/a.jpg"}});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (benchHub) state.counters["dropped"] = static_cast<double>(benchHub->DroppedLogLines());
    benchHub.reset();
    benchLogger.reset();
  }
}
BENCHMARK(BM_LogLines)->Arg(0)->Arg(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vorerero::bridge::ws
