// Contexts with a long timeout that are cancelled early must not pile up in
// the deadline timer: memory stays flat however many come and go.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "pkg/base/context.h"

namespace vorerero {
namespace {

// Resident set size in bytes, from /proc/self/statm.
double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_CancelledContextsWithOneHourTimeout(benchmark::State& state) {
  using namespace std::chrono_literals;
  const double before = ResidentBytes();
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
      cancel();
    }
  }
  state.counters["rss_growth_MB"] = (ResidentBytes() - before) / (1024.0 * 1024.0);
  state.counters["pending_deadlines"] = static_cast<double>(context::detail::PendingDeadlines());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CancelledContextsWithOneHourTimeout)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorerero
