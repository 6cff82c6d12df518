// A pseudo-random source shared by many tasks: every draw and every
// reseeding happens under its mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace vorerero::cmd {

class lockedRandSource {
 public:
  explicit lockedRandSource(int64_t seed) : src(static_cast<uint64_t>(seed)) {}
  // A non-negative 63-bit draw.
  int64_t Int63();
  void Seed(int64_t seed);
  // A draw in [0, 1).
  double Float64();

 private:
  std::mutex lk;  // guards src
  std::mt19937_64 src;
};

// The process's source, seeded once with the UTC time in nanoseconds; the
// retry timers draw their jitter from it.
lockedRandSource& sharedRandomSource();

}  // namespace vorerero::cmd
