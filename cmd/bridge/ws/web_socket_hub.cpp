#include "cmd/bridge/ws/web_socket_hub.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "cmd/logger/line_queue.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/output.h"

namespace vorerero::bridge::ws {

namespace {

using clock = std::chrono::steady_clock;
using frame = std::shared_ptr<const std::string>;

// The websocket's read limit once the token is in: control frames only
// matter, data is dropped.
constexpr size_t kReadLimit = 4096;

}  // namespace

struct subscriber;

struct WebSocketHub::State : std::enable_shared_from_this<WebSocketHub::State> {
  HubServices services;
  HubTimes times;
  mutable std::mutex mu;  // guards clients
  std::vector<std::shared_ptr<subscriber>> clients;
  std::atomic<size_t> count{0};
  std::atomic<size_t> admins{0};
  std::mutex stopMu;  // guards stopping
  std::condition_variable wake;
  bool stopping = false;

  void remove(const std::shared_ptr<subscriber>& s);
  // s no longer gets administrators' events.
  void demote(const std::shared_ptr<subscriber>& s);
  void broadcast(const wsMessage& m);
  void maintain();
  void publishMetrics();
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu);
    return !wake.wait_for(lock, d, [this] { return stopping; });
  }
};

// One console page. Its queue is filled by publishers (under the hub's
// lock) and drained by its connection's event loop, one write at a time.
struct subscriber : std::enable_shared_from_this<subscriber> {
  std::shared_ptr<http::WebSocketConn> conn;
  bool isAdmin = false;
  std::string token;
  std::optional<std::chrono::system_clock::time_point> expiresAt;
  std::weak_ptr<WebSocketHub::State> hub;
  std::chrono::milliseconds writeTimeout{};
  std::atomic<bool> tokenValid{true};

  std::mutex mu;  // guards the members below
  std::deque<frame> queue;
  bool closed = false;   // the hub dropped it: what is queued goes out, then a close frame
  bool writing = false;  // a write (or a ping) is in progress, or about to start
  bool gone = false;
  clock::time_point lastSent = clock::now();

  // false when the queue is full. REQUIRES: the hub's lock.
  bool offer(const frame& f, size_t capacity, bool& start) {
    std::lock_guard lock(mu);
    if (gone || closed) return true;
    if (queue.size() >= capacity) return false;
    queue.push_back(f);
    start = !writing;
    writing = true;
    return true;
  }
  // REQUIRES: the hub's lock; the subscriber left the hub's list.
  bool closeQueue() {
    std::lock_guard lock(mu);
    closed = true;
    bool start = !writing && !gone;
    writing = true;
    return start;
  }

  bool tokenStillGood() const {
    if (!tokenValid.load(std::memory_order_relaxed)) return false;
    return !expiresAt || std::chrono::system_clock::now() < *expiresAt;
  }

  // The next frame, the close frame, or the end of writing.
  void pump() {
    frame next;
    {
      std::lock_guard lock(mu);
      if (gone) return;
      if (queue.empty()) {
        if (!closed) {
          writing = false;
          return;
        }
      } else {
        next = std::move(queue.front());
        queue.pop_front();
      }
      lastSent = clock::now();
    }
    auto self = shared_from_this();
    if (!next) {
      conn->Close(0, "", writeTimeout, [self](const Error&) { self->finish(); });
      return;
    }
    // A token that lapsed (or whose user's password changed) ends the
    // stream at its next event, without a close frame.
    if (!tokenStillGood()) return finish();
    conn->WriteText(std::move(next), writeTimeout, [self](const Error& err) {
      if (err) return self->finish();
      self->pump();
    });
  }

  void ping() {
    {
      std::lock_guard lock(mu);
      if (gone || writing) return;
      writing = true;
      lastSent = clock::now();
    }
    auto self = shared_from_this();
    conn->Ping(writeTimeout, [self](const Error& err) {
      if (err) return self->finish();
      self->pump();
    });
  }

  void finish() {
    {
      std::lock_guard lock(mu);
      if (gone) return;
      gone = true;
      queue.clear();
    }
    if (auto h = hub.lock()) h->remove(shared_from_this());
    conn->Drop();
  }
};

void WebSocketHub::State::remove(const std::shared_ptr<subscriber>& s) {
  std::lock_guard lock(mu);
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    if (*it != s) continue;
    clients.erase(it);
    count.fetch_sub(1, std::memory_order_relaxed);
    if (s->isAdmin) admins.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
}

void WebSocketHub::State::demote(const std::shared_ptr<subscriber>& s) {
  std::lock_guard lock(mu);
  if (!s->isAdmin) return;
  s->isAdmin = false;
  // Counted only while it is one of the hub's clients.
  for (const auto& c : clients) {
    if (c == s) {
      admins.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
  }
}

void WebSocketHub::State::broadcast(const wsMessage& m) {
  if (count.load(std::memory_order_relaxed) == 0) return;
  auto f = std::make_shared<const std::string>(EncodeFrame(m));
  // Writes start once the hub's lock is given back: a subscriber that ends
  // at once takes it again.
  std::vector<std::shared_ptr<subscriber>> start;
  {
    std::lock_guard lock(mu);
    for (auto it = clients.begin(); it != clients.end();) {
      auto& s = *it;
      if (m.AdminOnly && !s->isAdmin) {
        ++it;
        continue;
      }
      bool kick = false;
      if (s->offer(f, times.queueCapacity, kick)) {
        if (kick) start.push_back(s);
        ++it;
        continue;
      }
      // Too far behind: dropped, its queue still goes out.
      if (s->closeQueue()) start.push_back(s);
      count.fetch_sub(1, std::memory_order_relaxed);
      if (s->isAdmin) admins.fetch_sub(1, std::memory_order_relaxed);
      it = clients.erase(it);
    }
  }
  for (auto& s : start) s->pump();
}

// Pings quiet connections and re-verifies each token at most once every
// tokenRecheck (one store read per token, shared by its subscribers).
void WebSocketHub::State::maintain() {
  auto lastCheck = clock::now();
  const auto tick = std::min<std::chrono::milliseconds>({std::chrono::seconds(1), times.pingEvery, times.tokenRecheck});
  while (sleepFor(tick)) {
    std::vector<std::shared_ptr<subscriber>> now;
    {
      std::lock_guard lock(mu);
      now = clients;
    }
    const auto t = clock::now();
    if (t - lastCheck >= times.tokenRecheck) {
      lastCheck = t;
      std::map<std::string, bool> verdicts;
      std::map<std::string, bool> standings;  // of administrators' valid tokens
      for (auto& s : now) {
        auto [it, fresh] = verdicts.try_emplace(s->token, false);
        if (fresh) it->second = services.verifyToken ? services.verifyToken(s->token) : true;
        s->tokenValid.store(it->second, std::memory_order_relaxed);
        if (!it->second || !services.tokenIsAdmin) continue;
        bool admin = false;
        {
          std::lock_guard lock(mu);
          admin = s->isAdmin;
        }
        if (!admin) continue;
        auto [st, asked] = standings.try_emplace(s->token, true);
        if (asked) st->second = services.tokenIsAdmin(s->token);
        if (!st->second) demote(s);
      }
    }
    for (auto& s : now) {
      bool due = false;
      {
        std::lock_guard lock(s->mu);
        due = t - s->lastSent >= times.pingEvery;
      }
      if (due) s->ping();
    }
  }
}

void WebSocketHub::State::publishMetrics() {
  while (sleepFor(times.metricsEvery)) {
    if (count.load(std::memory_order_relaxed) == 0) continue;
    std::string report = services.metricsJSON ? services.metricsJSON() : "null";
    broadcast(wsMessage{.Type = "METRICS_UPDATE", .AdminOnly = false, .Content = nlohmann::json(report).dump()});
  }
}

WebSocketHub::WebSocketHub(HubServices services, HubTimes times) : state_(std::make_shared<State>()) {
  state_->services = std::move(services);
  state_->times = times;
  logQueue_ = std::make_unique<logger::LineQueue>(times.logQueueCapacity,
                                                  [this](const std::string& line) { PublishLogLine(line); });
  auto st = state_;
  maintain_ = std::thread([st] { st->maintain(); });
  metrics_ = std::thread([st] { st->publishMetrics(); });
}

WebSocketHub::~WebSocketHub() {
  if (hooked_) logger::WebSocketLogOutput().SetBroadCastFunc(nullptr);
  {
    std::lock_guard lock(state_->stopMu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  maintain_.join();
  metrics_.join();
  logQueue_.reset();
  std::vector<std::shared_ptr<subscriber>> left;
  {
    std::lock_guard lock(state_->mu);
    left = state_->clients;
  }
  for (auto& s : left) s->finish();
}

bool WebSocketHub::HasSubscribers() const { return state_->count.load(std::memory_order_relaxed) > 0; }

size_t WebSocketHub::Subscribers() const { return state_->count.load(std::memory_order_relaxed); }

void WebSocketHub::WebSocketBroadcast(const wsMessage& m) { state_->broadcast(m); }

void WebSocketHub::RegisterNewClient(std::shared_ptr<http::WebSocketConn> conn, bool isAdmin, std::string token,
                                     std::optional<std::chrono::system_clock::time_point> expiresAt) {
  auto s = std::make_shared<subscriber>();
  s->conn = std::move(conn);
  s->isAdmin = isAdmin;
  s->token = std::move(token);
  s->expiresAt = expiresAt;
  s->hub = state_;
  s->writeTimeout = state_->times.writeTimeout;
  {
    std::lock_guard lock(state_->mu);
    state_->clients.push_back(s);
    state_->count.fetch_add(1, std::memory_order_relaxed);
    if (isAdmin) state_->admins.fetch_add(1, std::memory_order_relaxed);
  }
  std::weak_ptr<subscriber> weak = s;
  s->conn->DiscardIncoming(kReadLimit, [weak] {
    if (auto g = weak.lock()) g->finish();
  });
}

uint64_t WebSocketHub::DroppedLogLines() const { return logQueue_->Dropped(); }

void WebSocketHub::PublishLogLine(const std::string& line) {
  if (state_->admins.load(std::memory_order_relaxed) == 0) return;
  state_->broadcast(wsMessage{
      .Type = "LOG_EVENT", .AdminOnly = true, .Content = LogEventContent(line, std::chrono::system_clock::now())});
}

void WebSocketHub::HookLogOutput() {
  logger::LineQueue* q = logQueue_.get();
  auto st = state_;
  hooked_ = true;
  // Lines are queued only while an administrator listens: nobody else
  // receives them.
  logger::WebSocketLogOutput().SetBroadCastFunc([st, q](std::string_view line) {
    if (st->admins.load(std::memory_order_relaxed) > 0) q->Push(line);
  });
}

std::string EncodeFrame(const wsMessage& m) {
  std::string out = R"({"type":)";
  out += nlohmann::json(m.Type).dump();
  out += m.AdminOnly ? R"(,"adminOnly":true,"content":)" : R"(,"adminOnly":false,"content":)";
  out += m.Content.empty() ? "null" : m.Content;
  out += "}\n";
  return out;
}

namespace {
std::string textOf(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

std::string LogEventContent(const std::string& line, std::chrono::system_clock::time_point now) {
  nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
  if (!entry.is_object()) {
    // Logged where the hub does not hear it: its own queue ignores it.
    logger::Error("Unable Unmarshal entry", {{"error", "the log line is not a JSON object"}});
    entry = nlohmann::json::object();
  }
  nlohmann::ordered_json out;
  out["level"] = entry.contains("level") ? textOf(entry["level"]) : "";
  out["time"] = fmt::format("{:%H:%M:%S} UTC {:%m/%d/%Y}", std::chrono::floor<std::chrono::seconds>(now),
                            std::chrono::floor<std::chrono::seconds>(now));
  if (std::string msg = entry.contains("msg") ? textOf(entry["msg"]) : ""; !msg.empty()) out["message"] = msg;
  for (const char* k : {"level", "ts", "logger", "msg", "caller", "stacktrace"}) entry.erase(k);
  if (!entry.empty()) out["data"] = entry;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorerero::bridge::ws
