/*
 * Keeps a running mean of the process's resident memory, fed by one detached thread that the first
 * ProcessSampler call starts.
 */
#include "pkg/mem/mem.h"

#include <chrono>
#include <thread>

#include "pkg/sys/proc.h"

namespace vorerero::mem {

void Sampler::Add(uint64_t sample) {
  std::lock_guard lock(mu_);
  usage_.Mem = (count_ * usage_.Mem + sample) / (count_ + 1);
  ++count_;
}

Usage Sampler::Current() const {
  std::lock_guard lock(mu_);
  return usage_;
}

const Sampler& ProcessSampler() {
  static Sampler* s = [] {
    auto* sampler = new Sampler;  // lives with the process, as its thread does
    std::thread([sampler] {
      while (true) {
        // A failed reading is skipped, so it doesn't pull the mean towards zero.
        if (auto rss = sys::ProcessResidentBytes()) sampler->Add(*rss);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    }).detach();
    return sampler;
  }();
  return *s;
}

}  // namespace vorerero::mem
