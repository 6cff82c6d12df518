// A retry timer: numbered attempts with exponentially growing, jittered
// pauses between them.
//
// Thread safety: one consumer.
#pragma once

#include <chrono>
#include <optional>

#include "pkg/base/context.h"

namespace vorerero::cmd {

class retryTimer {
 public:
  // Attempt 0 comes at once; attempt k comes min(cap, unit * 2^min(k, 30))
  // after attempt k-1 was taken, less jitter (clamped to 0..1) times a
  // random fraction of that. Ends when done does.
  retryTimer(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap, double jitter, Context done);

  // The next attempt number, or nullopt once done has ended.
  std::optional<int64_t> Next();

 private:
  std::chrono::nanoseconds unit_, cap_;
  double jitter_;
  Context done_;
  int64_t attempt_ = 0;
  std::chrono::steady_clock::time_point taken_{};
};

inline retryTimer newRetryTimerWithJitter(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap, double jitter,
                                          Context done) {
  return retryTimer(unit, cap, jitter, std::move(done));
}

}  // namespace vorerero::cmd
