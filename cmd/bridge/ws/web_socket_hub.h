// The web console's websocket hub: subscribers (one per open console page),
// the fan-out of events to them, and the hub's own publishers (log lines
// for administrators, the metrics report every 3 seconds).
//
// Fan-out happens on the publisher's thread under the hub's lock and never
// waits: each subscriber has a queue of 150 frames, written by the
// connection's event loop one frame at a time; a subscriber whose queue is
// full is dropped (its queued frames still go out, then a close frame). Log
// lines pass a bounded queue of their own, so a log call never waits on the
// hub and a line logged inside the hub cannot come back to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmd/bridge/ws/hub.h"
#include "cmd/logger/line_queue.h"
#include "pkg/http/websocket.h"

namespace vorerero::bridge::ws {

struct HubServices {
  // Whether a console login token still verifies (signature against the
  // user's current login signature, not expired). Reads the identity
  // store; the hub calls it at most once per token every TokenRecheck.
  std::function<bool(const std::string& token)> verifyToken;
  // Whether a verified token's user is still an administrator, asked as
  // often as verifyToken for administrators' tokens: one demoted while
  // subscribed gets no LOG_EVENT from the next recheck on. Unset, the
  // standing given at registration stays.
  std::function<bool(const std::string& token)> tokenIsAdmin;
  // The metrics report's JSON text, "null" when none could be made.
  std::function<std::string()> metricsJSON;
};

struct HubTimes {
  std::chrono::milliseconds metricsEvery{std::chrono::seconds(3)};
  std::chrono::milliseconds pingEvery{std::chrono::seconds(54)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds tokenRecheck{std::chrono::seconds(5)};
  size_t queueCapacity = 150;
  size_t logQueueCapacity = 10000;
};

// Starts the process hub's publishers and marks it running; hooks its log
// publisher into the websocket log output. Called once at start-up.
void StartWebSocketHub(HubServices services, HubTimes times = {});

// A hub of its own, for tests and benchmarks; running once made.
class WebSocketHub final : public Hub {
 public:
  WebSocketHub(HubServices services, HubTimes times);
  ~WebSocketHub() override;

  bool IsWebSocketRunning() const override { return true; }
  bool HasSubscribers() const override;
  void WebSocketBroadcast(const wsMessage& m) override;

  // A subscriber whose token verified: registered, then written to until
  // its connection fails, its token no longer verifies (checked before
  // each event; expiresAt from the token's "exp") or the hub drops it.
  void RegisterNewClient(std::shared_ptr<http::WebSocketConn> conn, bool isAdmin, std::string token,
                         std::optional<std::chrono::system_clock::time_point> expiresAt);
  size_t Subscribers() const;
  // Log lines dropped because the hub fell behind.
  uint64_t DroppedLogLines() const;
  // The log publisher: one JSON log line to LOG_EVENT for administrators.
  void PublishLogLine(const std::string& line);
  // Makes the websocket log output hand its lines to the log publisher,
  // through the bounded queue.
  void HookLogOutput();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<logger::LineQueue> logQueue_;
  std::thread maintain_;
  std::thread metrics_;
  bool hooked_ = false;
};

// The process hub as RegisterNewClient needs it; nullptr before start-up.
WebSocketHub* RunningHub();

// The frame of one event: {"type":..,"adminOnly":..,"content":..} and a
// line feed.
std::string EncodeFrame(const wsMessage& m);
// LOG_EVENT's content from one JSON log line: level, time (now, as
// "15:04:05 UTC 01/02/2006"), message, and data with the line's other keys.
std::string LogEventContent(const std::string& line, std::chrono::system_clock::time_point now);

}  // namespace vorerero::bridge::ws
