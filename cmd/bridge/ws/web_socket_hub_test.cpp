#include "cmd/bridge/ws/web_socket_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace vorerero::bridge::ws {
namespace {

using namespace std::chrono_literals;

// A connection whose writes complete at once, or are held (a page that
// does not read) until released.
class fakeConn final : public http::WebSocketConn {
 public:
  explicit fakeConn(bool hold = false) : hold_(hold) {}
  void ReadMessage(size_t, std::chrono::milliseconds, std::function<void(Result<std::string>)>) override {}
  void DiscardIncoming(size_t, std::function<void()>) override {}
  void WriteText(std::shared_ptr<const std::string> text, std::chrono::milliseconds, Done done) override {
    std::lock_guard lock(mu);
    frames.push_back(*text);
    if (hold_) {
      held.push_back(std::move(done));
      return;
    }
    done({});
  }
  void Ping(std::chrono::milliseconds, Done done) override { done({}); }
  void Close(uint16_t code, std::string, std::chrono::milliseconds, Done done) override {
    {
      std::lock_guard lock(mu);
      closeFrames.push_back(code);
    }
    done({});
  }
  void Drop() override { dropped = true; }
  // Completes the held writes one at a time (each completion asks for the
  // next write).
  void releaseAll() {
    for (;;) {
      Done d;
      {
        std::lock_guard lock(mu);
        if (held.empty()) return;
        d = std::move(held.front());
        held.erase(held.begin());
      }
      d({});
    }
  }
  size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }

  std::mutex mu;
  std::vector<std::string> frames;
  std::vector<Done> held;
  std::vector<uint16_t> closeFrames;
  std::atomic<bool> dropped{false};

 private:
  bool hold_;
};

HubTimes quiet() {
  HubTimes t;
  t.metricsEvery = 1h;
  t.pingEvery = 1h;
  t.tokenRecheck = 1h;
  return t;
}

wsMessage event(int i, bool adminOnly = false) {
  return wsMessage{.Type = "E", .AdminOnly = adminOnly, .Content = std::to_string(i)};
}

TEST(WebSocketHub, FramesCarryTheEventAndALineFeed) {
  EXPECT_EQ(EncodeFrame({.Type = "BACKENDS_UPDATED"}),
            "{\"type\":\"BACKENDS_UPDATED\",\"adminOnly\":false,\"content\":null}\n");
  EXPECT_EQ(EncodeFrame({.Type = "X", .AdminOnly = true, .Content = R"({"a":1})"}),
            "{\"type\":\"X\",\"adminOnly\":true,\"content\":{\"a\":1}}\n");
}

// A page that stops reading loses its stream after 150 frames; the others
// keep every frame, and its queued frames still go out before a close.
TEST(WebSocketHub, SlowSubscriberIsDroppedOthersKeepTheirs) {
  WebSocketHub hub({}, quiet());
  auto slow = std::make_shared<fakeConn>(true);
  auto fast = std::make_shared<fakeConn>();
  hub.RegisterNewClient(slow, false, "t", std::nullopt);
  hub.RegisterNewClient(fast, false, "t", std::nullopt);
  // One frame is in the slow page's write, 150 wait in its queue.
  for (int i = 0; i < 152; ++i) hub.WebSocketBroadcast(event(i));
  EXPECT_EQ(hub.Subscribers(), 1u);
  for (int i = 152; i < 200; ++i) hub.WebSocketBroadcast(event(i));
  EXPECT_EQ(fast->count(), 200u);
  slow->releaseAll();
  EXPECT_EQ(slow->count(), 151u);
  EXPECT_EQ(slow->closeFrames, (std::vector<uint16_t>{0}));
  // Nothing of the hub keeps the dropped page's connection.
  EXPECT_EQ(slow.use_count(), 1);
}

TEST(WebSocketHub, AdminOnlyEventsReachAdministratorsOnly) {
  WebSocketHub hub({}, quiet());
  auto admin = std::make_shared<fakeConn>();
  auto user = std::make_shared<fakeConn>();
  hub.RegisterNewClient(admin, true, "a", std::nullopt);
  hub.RegisterNewClient(user, false, "u", std::nullopt);
  hub.WebSocketBroadcast(event(1, true));
  hub.WebSocketBroadcast(event(2));
  EXPECT_EQ(admin->count(), 2u);
  EXPECT_EQ(user->count(), 1u);
}

// An expired token ends the stream at the next event, without a close
// frame; one that no longer verifies (checked in the background, at most
// once per recheck period and token) as well.
TEST(WebSocketHub, LapsedTokensEndAtTheNextEvent) {
  std::atomic<int> checks{0};
  HubTimes t = quiet();
  t.tokenRecheck = 50ms;
  WebSocketHub hub({.verifyToken =
                        [&](const std::string& tok) {
                          checks.fetch_add(1);
                          return tok != "revoked";
                        }},
                   t);
  auto expired = std::make_shared<fakeConn>();
  auto revoked = std::make_shared<fakeConn>();
  auto good = std::make_shared<fakeConn>();
  auto good2 = std::make_shared<fakeConn>();
  hub.RegisterNewClient(expired, false, "e", std::chrono::system_clock::now() - 1s);
  hub.RegisterNewClient(revoked, false, "revoked", std::nullopt);
  hub.RegisterNewClient(good, false, "g", std::nullopt);
  hub.RegisterNewClient(good2, false, "g", std::nullopt);
  std::this_thread::sleep_for(300ms);
  const int seen = checks.load();
  hub.WebSocketBroadcast(event(1));
  EXPECT_TRUE(expired->dropped);
  EXPECT_TRUE(revoked->dropped);
  EXPECT_EQ(expired->count(), 0u);
  EXPECT_EQ(revoked->count(), 0u);
  EXPECT_TRUE(expired->closeFrames.empty());
  EXPECT_EQ(good->count(), 1u);
  EXPECT_EQ(hub.Subscribers(), 2u);
  // Three distinct tokens per pass, a pass per period at most.
  EXPECT_LE(seen, 3 * 7);
}

// An administrator demoted while subscribed gets no administrators' event
// from the next recheck on, and every other event still.
TEST(WebSocketHub, ADemotedAdministratorGetsNoAdministratorsEvents) {
  std::atomic<bool> stillAdmin{true};
  HubTimes t = quiet();
  t.tokenRecheck = 20ms;
  WebSocketHub hub({.verifyToken = [](const std::string&) { return true; },
                    .tokenIsAdmin = [&](const std::string&) { return stillAdmin.load(); }},
                   t);
  auto admin = std::make_shared<fakeConn>();
  hub.RegisterNewClient(admin, true, "a", std::nullopt);
  hub.WebSocketBroadcast(event(1, true));
  EXPECT_EQ(admin->count(), 1u);
  stillAdmin = false;
  std::this_thread::sleep_for(200ms);
  hub.WebSocketBroadcast(event(2, true));
  hub.WebSocketBroadcast(event(3));
  EXPECT_EQ(admin->count(), 2u);
  EXPECT_FALSE(admin->dropped);
}

TEST(WebSocketHub, MetricsOnlyWhileSomeoneListens) {
  std::atomic<int> built{0};
  HubTimes t = quiet();
  t.metricsEvery = 20ms;
  WebSocketHub hub({.metricsJSON =
                        [&] {
                          built.fetch_add(1);
                          return std::string(R"({"time":"x"})");
                        }},
                   t);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(built.load(), 0);
  EXPECT_FALSE(hub.HasSubscribers());
  auto page = std::make_shared<fakeConn>();
  hub.RegisterNewClient(page, false, "t", std::nullopt);
  while (page->count() == 0) std::this_thread::sleep_for(5ms);
  auto frame = nlohmann::json::parse(page->frames[0]);
  EXPECT_EQ(frame["type"], "METRICS_UPDATE");
  // The report is a JSON text inside the content string.
  EXPECT_EQ(nlohmann::json::parse(frame["content"].get<std::string>())["time"], "x");
}

TEST(WebSocketHub, LogEventContent) {
  auto at = std::chrono::sys_days{std::chrono::year{2020} / 10 / 19} + 14h + 3min + 7s;
  struct {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"level":"error","ts":"t","msg":"boom","caller":"c","bucket":"b","error":"e"})",
       R"({"level":"error","time":"14:03:07 UTC 10/19/2020","message":"boom","data":{"bucket":"b","error":"e"}})"},
      {R"({"level":"info","ts":"t","msg":"plain"})",
       R"({"level":"info","time":"14:03:07 UTC 10/19/2020","message":"plain"})"},
      {R"({"level":"info","msg":""})", R"({"level":"info","time":"14:03:07 UTC 10/19/2020"})"},
      {"not json", R"({"level":"","time":"14:03:07 UTC 10/19/2020"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogEventContent(c.line, at), c.want) << c.line;
}

}  // namespace
}  // namespace vorerero::bridge::ws
