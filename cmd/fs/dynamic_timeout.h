// dynamicTimeout: a time-out for lock waits that adjusts itself to the
// waits it has seen, and the process-wide instances of the filesystem
// store's namespace locks.
//
// Thread safety: all operations are safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace vorerero::cmd {

class dynamicTimeout {
 public:
  // REQUIRES: minimum <= timeout.
  dynamicTimeout(std::chrono::nanoseconds timeout, std::chrono::nanoseconds minimum)
      : timeout_(timeout.count()), minimum_(minimum.count()) {}

  std::chrono::nanoseconds Timeout() const { return std::chrono::nanoseconds(timeout_.load()); }
  // An acquisition that took d.
  void LogSuccess(std::chrono::nanoseconds d) { logEntry(d); }
  // An acquisition that timed out.
  void LogFailure() { logEntry(std::chrono::nanoseconds::max()); }

  // Records one outcome; every 16th adjusts the time-out: more than a
  // third failures lengthen it by a quarter, fewer than a tenth move it
  // half-way to 1.25 times the mean successful wait (never below the
  // minimum).
  void logEntry(std::chrono::nanoseconds d);

 private:
  static constexpr size_t kLogSize = 16;
  void adjust(const std::array<std::chrono::nanoseconds, kLogSize>& entries);

  std::atomic<int64_t> timeout_;
  const int64_t minimum_;
  std::mutex mutex_;  // guards entries_ and log_
  size_t entries_ = 0;
  std::array<std::chrono::nanoseconds, kLogSize> log_{};
};

// The namespace-lock time-outs of the filesystem store, 10 minutes each
// and never less: its object listings, its object deletions, and every
// other lock it takes.
extern dynamicTimeout listingLockTimeout;
extern dynamicTimeout deleteLockTimeout;
extern dynamicTimeout objectLockTimeout;

}  // namespace vorerero::cmd
