/*
 * Gathers lock-wait outcomes in batches of 16 and retunes the time-out from each full batch,
 * copied under the mutex and evaluated outside it.
 */
#include "cmd/fs/dynamic_timeout.h"

#include <algorithm>

namespace vorerero::cmd {

using std::chrono::minutes;

dynamicTimeout listingLockTimeout(minutes(10), minutes(10));
dynamicTimeout deleteLockTimeout(minutes(10), minutes(10));
dynamicTimeout objectLockTimeout(minutes(10), minutes(10));

void dynamicTimeout::logEntry(std::chrono::nanoseconds d) {
  std::array<std::chrono::nanoseconds, kLogSize> copy;
  {
    std::lock_guard lock(mutex_);
    log_[entries_++] = d;
    if (entries_ < kLogSize) return;
    copy = log_;
    entries_ = 0;
  }
  adjust(copy);
}

void dynamicTimeout::adjust(const std::array<std::chrono::nanoseconds, kLogSize>& entries) {
  int64_t failures = 0;
  int64_t sum = 0;
  for (auto e : entries) {
    // The maximum duration marks a failure; adding it to the sum would spoil the mean and could
    // overflow.
    if (e == std::chrono::nanoseconds::max()) {
      ++failures;
    } else {
      sum += e.count();
    }
  }
  const double ratio = static_cast<double>(failures) / static_cast<double>(kLogSize);
  const int64_t timeout = timeout_.load();
  if (ratio > 0.33) {
    timeout_.store(timeout * 125 / 100);
  } else if (ratio < 0.10) {
    // A ratio below 0.10 means at most one failure in 16, so the divisor is 15 or 16.
    const int64_t average = sum / (static_cast<int64_t>(kLogSize) - failures);
    timeout_.store(std::max(minimum_, (timeout + average * 125 / 100) / 2));
  }
}

}  // namespace vorerero::cmd
