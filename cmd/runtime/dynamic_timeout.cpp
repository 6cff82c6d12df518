/*
 * Gathers outcomes in a fixed log and recomputes the timeout once per full log. The caller that
 * claims the last slot copies the log under the mutex, reopens the counter and runs adjust after
 * releasing the lock.
 */
#include "cmd/runtime/dynamic_timeout.h"

namespace vorerero::cmd {

void dynamicTimeout::logEntry(std::chrono::nanoseconds d) {
  int64_t n = entries_.fetch_add(1) + 1;
  if (n > kLogSize) return;
  std::array<std::chrono::nanoseconds, kLogSize> copy;
  {
    std::lock_guard lock(mu_);
    log_[static_cast<size_t>(n - 1)] = d;
    if (n != kLogSize) return;
    copy = log_;
    entries_.store(0);
  }
  adjust(copy);
}

void dynamicTimeout::adjust(const std::array<std::chrono::nanoseconds, kLogSize>& entries) {
  int failures = 0;
  int64_t sum = 0;
  for (auto e : entries) {
    if (e == kFailure) {
      ++failures;
    } else {
      sum += e.count();
    }
  }
  // With 16 failures the divisor would be zero; the average is not used then, as the ratio of 1
  // takes the raising branch.
  int64_t average = failures == kLogSize ? 0 : sum / (kLogSize - failures);
  double ratio = static_cast<double>(failures) / kLogSize;
  int64_t timeout = timeout_.load();
  // Six failures (0.375) raise the timeout, two to five leave it alone, and one or none moves it
  // towards the average.
  if (ratio > 0.33) {
    timeout_.store(timeout * 125 / 100);
  } else if (ratio < 0.10) {
    // A timeout of 10 s with an average of 4 s becomes (10 + 5) / 2 = 7.5 s.
    int64_t t = (timeout + average * 125 / 100) / 2;
    timeout_.store(t < minimum_ ? minimum_ : t);
  }
}

}  // namespace vorerero::cmd
