// A clock for tests: its time moves only by Advance, which fires the timers
// that fall due, so tests never wait for a period to pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "pkg/task/clock.h"

namespace vorerero::task::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::unique_ptr<Timer> AfterFunc(TimePoint t, std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (t <= now_) {
      lock.unlock();
      fn();
      return std::make_unique<Timer>();
    }
    const uint64_t id = ++next_;
    timers_.emplace(id, Pending{t, std::move(fn)});
    cv_.notify_all();
    return std::make_unique<handle>(this, id);
  }

  // Moves the time on by d and fires the timers due by then, in due order.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    while (true) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.at <= now_ && (due == timers_.end() || it->second.at < due->second.at)) due = it;
      }
      if (due == timers_.end()) break;
      auto fn = std::move(due->second.fn);
      firing_ = due->first;
      timers_.erase(due);
      lock.unlock();
      fn();
      lock.lock();
      firing_ = 0;
      cv_.notify_all();
    }
  }

  // The timers pending now.
  size_t Timers() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  // Waits (up to a real minute) until at least n timers are pending: the
  // workers that own them have gone idle. False on time-out.
  bool WaitForTimers(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return timers_.size() >= n; });
  }

 private:
  struct Pending {
    TimePoint at;
    std::function<void()> fn;
  };
  class handle final : public Timer {
   public:
    handle(FakeClock* c, uint64_t id) : c_(c), id_(id) {}
    ~handle() override {
      std::unique_lock lock(c_->mu_);
      if (c_->timers_.erase(id_) > 0) return;
      c_->cv_.wait(lock, [&] { return c_->firing_ != id_; });
    }

   private:
    FakeClock* c_;
    uint64_t id_;
  };

  mutable std::mutex mu_;  // guards the rest
  std::condition_variable cv_;
  TimePoint now_;
  uint64_t next_ = 0;
  uint64_t firing_ = 0;
  std::map<uint64_t, Pending> timers_;
};

}  // namespace vorerero::task::testing
