// Attempt numbers handed out with exponential back-off and jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"

namespace vorerero::cmd {

// A pseudo-random source whose every draw and reseeding is serialised.
class lockedRandSource {
 public:
  explicit lockedRandSource(uint64_t seed) : src_(seed) {}
  int64_t Int63();
  void Seed(uint64_t seed);
  // A draw in [0, 1).
  double Float64();

 private:
  std::mutex lk_;  // guards src_
  std::mt19937_64 src_;
};

// The process's random source, seeded once with the UTC time in nanoseconds.
lockedRandSource& sharedRandomSource();

// The wait before attempt k: min(cap, unit x 2^min(k, 30)), shortened by
// jitter x r of itself (jitter clamped into 0..1, r in [0, 1)).
std::chrono::nanoseconds retryWait(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap, double jitter,
                                   int k, double r);

// An unbuffered channel of attempt numbers: 0 at once, attempt k retryWait(k)
// after k - 1 was taken. The feeding thread ends, and closes the channel, when
// done ends.
std::shared_ptr<Chan<int>> newRetryTimerWithJitter(std::chrono::nanoseconds unit, std::chrono::nanoseconds cap,
                                                   double jitter, const Context& done);

}  // namespace vorerero::cmd
