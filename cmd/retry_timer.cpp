/*
 * Hands out attempt numbers and sleeps inside Next before every one but the first; time the caller
 * spends on an attempt counts toward the following pause.
 */
#include "cmd/retry_timer.h"

#include <algorithm>

#include "cmd/locked_rand_source.h"

namespace vorerero::cmd {

retryTimer::retryTimer(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap, double jitter, Context done)
    : unit_(unit), cap_(cap), jitter_(std::clamp(jitter, 0.0, 1.0)), done_(std::move(done)) {}

std::optional<int64_t> retryTimer::Next() {
  if (done_.Done()) return std::nullopt;
  if (attempt_ > 0) {
    const int64_t exp = std::min<int64_t>(attempt_, 30);
    // unit * 2^exp without overflowing: compare against the cap first.
    std::chrono::nanoseconds wait = cap_;
    // With unit 1 and cap 10, attempt 3 tests 1 <= 10 >> 3 and waits 8; attempt 4 tests 1 <= 0 and
    // keeps the cap.
    if (unit_.count() > 0 && unit_.count() <= (cap_.count() >> exp)) wait = unit_ * (int64_t{1} << exp);
    if (jitter_ > 0) {
      wait -= std::chrono::nanoseconds(static_cast<int64_t>(jitter_ * sharedRandomSource().Float64() * wait.count()));
    }
    auto deadline = taken_ + wait;
    auto now = std::chrono::steady_clock::now();
    if (deadline > now && done_.WaitFor(deadline - now)) return std::nullopt;
  }
  taken_ = std::chrono::steady_clock::now();
  return attempt_++;
}

}  // namespace vorerero::cmd
