#include "cmd/locked_rand_source.h"

#include <chrono>

namespace vorerero::cmd {

int64_t lockedRandSource::Int63() {
  std::lock_guard lock(lk);
  return static_cast<int64_t>(src() >> 1);
}

void lockedRandSource::Seed(int64_t seed) {
  std::lock_guard lock(lk);
  src.seed(static_cast<uint64_t>(seed));
}

double lockedRandSource::Float64() {
  for (;;) {
    // 53 bits fill a double's mantissa exactly; the rounding of more bits
    // could give 1, which is drawn again.
    double f = static_cast<double>(Int63() >> 10) / static_cast<double>(int64_t{1} << 53);
    if (f < 1) return f;
  }
}

lockedRandSource& sharedRandomSource() {
  static lockedRandSource source(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return source;
}

}  // namespace vorerero::cmd
