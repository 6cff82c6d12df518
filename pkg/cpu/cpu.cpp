/*
 * Measures the CPU time the process uses in short windows and keeps running figures of it. GetLoad
 * takes three overlapping samples and loadOf turns them into percentages. The first ProcessSampler
 * call starts a detached thread that adds each result to the shared Sampler, whose mutex lets
 * other threads read meanwhile.
 */
#include "pkg/cpu/cpu.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <numeric>
#include <thread>

#include "pkg/sys/proc.h"

namespace vorerero::cpu {

namespace {
constexpr std::chrono::milliseconds kWindow{200};

// Rounds the ratio before scaling it: 0.12346 becomes 0.1235 and then 12.35.
double percent(double ratio) { return std::round(ratio * 10000.0) / 10000.0 * 100.0; }
}  // namespace

Load loadOf(const std::vector<std::chrono::nanoseconds>& used, std::chrono::nanoseconds window) {
  // Guards both used[0] and the division by the number of samples.
  if (used.empty()) return {};
  auto w = static_cast<double>(window.count());
  double sum = 0, mx = 0, mn = static_cast<double>(used[0].count());
  for (auto u : used) {
    auto v = static_cast<double>(u.count());
    sum += v;
    mx = std::max(mx, v);
    mn = std::min(mn, v);
  }
  return Load{
      .Avg = percent(sum / static_cast<double>(used.size()) / w), .Max = percent(mx / w), .Min = percent(mn / w)};
}

Load GetLoad() {
  std::vector<std::future<std::chrono::nanoseconds>> samples;
  for (int i = 0; i < 3; ++i) {
    samples.push_back(std::async(std::launch::async, [] {
      auto a = sys::ProcessCPUTime();
      std::this_thread::sleep_for(kWindow);
      auto b = sys::ProcessCPUTime();
      // A failed reading counts as no CPU time instead of dropping the window, so it lowers the
      // average and the minimum.
      return a && b ? *b - *a : std::chrono::nanoseconds(0);
    }));
  }
  std::vector<std::chrono::nanoseconds> used;
  for (auto& s : samples) used.push_back(s.get());
  return loadOf(used, kWindow);
}

void Sampler::Add(const Load& m) {
  std::lock_guard lock(mu_);
  if (m.Max > load_.Max || load_.Max == 0) load_.Max = m.Max;
  if (m.Min < load_.Min || load_.Min == 0) load_.Min = m.Min;
  sumAvg_ += m.Avg;
  ++count_;
  load_.Avg = sumAvg_ / static_cast<double>(count_);
}

Load Sampler::Current() const {
  std::lock_guard lock(mu_);
  return load_;
}

const Sampler& ProcessSampler() {
  // A local static is initialised once even when threads call concurrently, so only one sampling
  // thread starts.
  static Sampler* s = [] {
    auto* sampler = new Sampler;  // lives with the process, as its thread does
    std::thread([sampler] {
      while (true) {
        sampler->Add(GetLoad());
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    }).detach();
    return sampler;
  }();
  return *s;
}

}  // namespace vorerero::cpu
