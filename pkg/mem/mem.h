// Memory of the process, sampled in the background.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace vorerero::mem {

// JSON keys "mem", "error" (omitted when empty).
struct Usage {
  uint64_t Mem = 0;
  std::string Error;
};

// The running mean of the samples, in integer arithmetic. Thread safety:
// any thread.
class Sampler {
 public:
  void Add(uint64_t sample);
  Usage Current() const;

 private:
  mutable std::mutex mu_;  // guards the rest
  Usage usage_;
  uint64_t count_ = 0;
};

// The process's sampler, fed every 5 seconds from the first call on.
const Sampler& ProcessSampler();

}  // namespace vorerero::mem
