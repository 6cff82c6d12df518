// The health check of a backend that stopped answering: one poller per
// backend name lists the backend's buckets until it answers again, keeps
// the availability gauge, and tells the web console once that the backend
// went down and once that it came back.
//
// Thread safety: any thread. Shutdown (or destruction) ends every poller,
// also one waiting between polls or on the hub, and joins it.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cmd/bridge/router/backend.h"

namespace vorerero::bridge::router {

class healthChecker {
 public:
  // REQUIRES: clients outlives the checker.
  explicit healthChecker(backendClients& clients);
  ~healthChecker() { Shutdown(); }
  healthChecker(const healthChecker&) = delete;
  healthChecker& operator=(const healthChecker&) = delete;

  // Starts polling b unless a poller for its name runs; returns at once.
  // Nothing starts after Shutdown.
  void runBackendHealthCheck(const Context& ctx, const conf::Backend& b);
  void Shutdown();

  // Whether a poller for the backend name runs.
  bool Polled(const std::string& name) const;

 private:
  struct poller {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };

  void poll(const Context& ctx, const conf::Backend& started);
  // One poll: true when the backend answered or the poller must end.
  enum class outcome { failed, answered, gone };
  outcome pollOnce(const Context& ctx, const conf::Backend& started);
  void broadcast(const Context& ctx, const std::string& name, bool available);

  backendClients& clients_;
  const std::pair<Context, CancelFunc> stop_ = Context::WithCancel(Context::Background());
  mutable std::mutex mu_;  // guards polled_, pollers_ and stopped_
  std::set<std::string> polled_;
  std::list<std::unique_ptr<poller>> pollers_;
  bool stopped_ = false;
};

}  // namespace vorerero::bridge::router
