// A lock-wait timeout that adjusts itself every 16 logged outcomes: up by a
// quarter when many waits failed, towards 1.25 x the average success when
// nearly none did, never below its minimum.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vorerero::cmd {

class dynamicTimeout {
 public:
  static constexpr int kLogSize = 16;
  // A failed attempt; no success can equal it.
  static constexpr std::chrono::nanoseconds kFailure = std::chrono::nanoseconds::max();

  dynamicTimeout(std::chrono::nanoseconds timeout, std::chrono::nanoseconds minimum)
      : timeout_(timeout.count()), minimum_(minimum.count()) {}

  std::chrono::nanoseconds Timeout() const { return std::chrono::nanoseconds(timeout_.load()); }
  void LogSuccess(std::chrono::nanoseconds took) { logEntry(took); }
  void LogFailure() { logEntry(kFailure); }
  // Records one outcome; the 16th adjusts the timeout. Thread safety: any
  // thread; outcomes arriving while a full log waits for its reset are
  // dropped.
  void logEntry(std::chrono::nanoseconds d);

 private:
  void adjust(const std::array<std::chrono::nanoseconds, kLogSize>& entries);

  std::atomic<int64_t> timeout_;
  const int64_t minimum_;
  std::atomic<int64_t> entries_{0};
  std::mutex mu_;  // guards log_
  std::array<std::chrono::nanoseconds, kLogSize> log_{};
};

}  // namespace vorerero::cmd
