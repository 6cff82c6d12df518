// CPU load of the process, sampled in the background.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace vorerero::cpu {

// Percent of one CPU. JSON keys "avg", "max", "min", "error" (omitted when
// empty).
struct Load {
  double Avg = 0;
  double Max = 0;
  double Min = 0;
  std::string Error;
};

// Three concurrent 200 ms windows of process CPU time.
Load GetLoad();
// The load of the CPU time used in each window: average, maximum and
// minimum over window, rounded to 4 places (half away from zero), x 100.
Load loadOf(const std::vector<std::chrono::nanoseconds>& used, std::chrono::nanoseconds window);

// The running figures: Max and Min widen (a 0 is unset), Avg is the mean of
// all measured averages. Thread safety: any thread.
class Sampler {
 public:
  void Add(const Load& measured);
  Load Current() const;

 private:
  mutable std::mutex mu_;  // guards the rest
  Load load_;
  double sumAvg_ = 0;
  uint64_t count_ = 0;
};

// The process's sampler, fed every 5 seconds from the first call on.
const Sampler& ProcessSampler();

}  // namespace vorerero::cpu
