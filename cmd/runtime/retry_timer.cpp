/*
 * Hands out attempt numbers from a detached thread that waits longer, with jitter, before each new
 * one. The waits come from retryWait, fed by draws from one mutex-guarded generator that the
 * process shares. When done ends, either the wait or the send breaks the loop and the channel is
 * closed.
 */
#include "cmd/runtime/retry_timer.h"

#include <algorithm>
#include <thread>

namespace vorerero::cmd {

int64_t lockedRandSource::Int63() {
  std::lock_guard lock(lk_);
  // Dropping one of the 64 bits keeps the result non-negative.
  return static_cast<int64_t>(src_() >> 1);
}

void lockedRandSource::Seed(uint64_t seed) {
  std::lock_guard lock(lk_);
  src_.seed(seed);
}

double lockedRandSource::Float64() {
  while (true) {
    double r = static_cast<double>(Int63()) / 9223372036854775808.0;
    if (r < 1.0) return r;  // a draw that rounds to 1 is repeated
  }
}

lockedRandSource& sharedRandomSource() {
  static lockedRandSource src(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return src;
}

std::chrono::nanoseconds retryWait(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap, double jitter,
                                   int k, double r) {
  jitter = std::clamp(jitter, 0.0, 1.0);
  int shift = std::min(k, 30);
  // unit x 2^shift without overflow: past the cap it is the cap.
  std::chrono::nanoseconds wait = cap;
  // Compares before multiplying. With unit 1 s and cap 30 s, k = 3 gives 8 s, while k = 5 fails
  // the test (30 / 32 s is below 1 s) and keeps the cap.
  if (unit.count() <= (cap.count() >> shift)) wait = std::min(cap, unit * (int64_t{1} << shift));
  // Jitter only shortens: 8 s with jitter 1 and r 0.5 becomes 4 s.
  if (jitter != 0) wait -= std::chrono::nanoseconds(static_cast<int64_t>(jitter * r * static_cast<double>(wait.count())));
  return wait;
}

std::shared_ptr<Chan<int>> newRetryTimerWithJitter(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap,
                                                   double jitter, const Context& done) {
  auto ch = std::make_shared<Chan<int>>(0);
  // Captures by value because the thread outlives this call; its shared_ptr keeps the channel
  // alive even if the receiver lets go.
  std::thread([ch, unit, cap, jitter, done] {
    for (int k = 0;; ++k) {
      if (k > 0 && done.WaitFor(retryWait(unit, cap, jitter, k, sharedRandomSource().Float64()))) break;
      if (ch->Send(k, done)) break;
    }
    ch->Close();
  }).detach();
  return ch;
}

}  // namespace vorerero::cmd
