// Small synchronisation primitives: WaitGroup, Semaphore, ScopeGuard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "pkg/base/context.h"

namespace vorerero {

// Waits for a group of tasks: Add before starting each, Done when it ends.
// Thread safety: all operations are safe from any thread.
class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// A counting semaphore whose Acquire gives up when a context is done.
// Thread safety: all operations are safe from any thread.
class Semaphore {
 public:
  explicit Semaphore(int64_t permits) : permits_(permits) {}

  // Takes n permits, waiting for them; fails with the context's error.
  Error Acquire(const Context& ctx, int64_t n = 1) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return permits_ >= n || ctx.Done(); });
    if (permits_ < n) return ctx.Err();
    permits_ -= n;
    return {};
  }
  bool TryAcquire(int64_t n = 1) {
    std::lock_guard lock(mu_);
    if (permits_ < n) return false;
    permits_ -= n;
    return true;
  }
  void Release(int64_t n = 1) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t permits_;
};

// Runs a function when it leaves scope, unless dismissed.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }
  void Dismiss() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

}  // namespace vorerero
