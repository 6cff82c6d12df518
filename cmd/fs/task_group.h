// taskGroup: the store's background threads, so that every one of them is
// joined before the store goes away.
//
// Thread safety: all operations are safe from any thread; JoinAll must
// not be called from a thread of the group.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vorerero::cmd::fs {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { JoinAll(); }

  // Runs fn on a thread of its own; threads that have ended are joined on
  // the way. After JoinAll has begun, fn is not started: false then.
  bool Go(std::function<void()> fn);
  // Waits for every thread; Go starts nothing afterwards.
  void JoinAll();
  // Threads not yet joined.
  size_t size();

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  std::mutex mu_;  // guards tasks_ and closed_
  std::list<task> tasks_;
  bool closed_ = false;
};

}  // namespace vorerero::cmd::fs
