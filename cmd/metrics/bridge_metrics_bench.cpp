// What the metrics cost a request, beside a bare atomic increment, from 8
// threads at once: the duration histogram and the method counter of one
// request, the front end's byte counters, a cache hit, and a backend's byte
// count by name; and one gathering of the families with 100 backends'
// series.
#include <benchmark/benchmark.h>

#include <atomic>

#include "cmd/metrics/bridge_metrics.h"

namespace vorerero::cmd {
namespace {

std::atomic<uint64_t> bare{0};

void BM_BareAtomicIncrement(benchmark::State& state) {
  for (auto _ : state) bare.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BareAtomicIncrement)->Threads(8)->UseRealTime();

void BM_RequestStats(benchmark::State& state) {
  for (auto _ : state) httpStats().updateStats("GET", 0.004);
}
BENCHMARK(BM_RequestStats)->Threads(8)->UseRealTime();

void BM_FrontendBytes(benchmark::State& state) {
  for (auto _ : state) {
    connStats().incInputBytes(512);
    connStats().incOutputBytes(4096);
  }
}
BENCHMARK(BM_FrontendBytes)->Threads(8)->UseRealTime();

void BM_CacheHit(benchmark::State& state) {
  for (auto _ : state) RecordCacheHit(4096);
}
BENCHMARK(BM_CacheHit)->Threads(8)->UseRealTime();

void BM_BackendBytesByName(benchmark::State& state) {
  auto& fam = bridgeMetrics().backendBytesRead;
  const std::string name = "backend-" + std::to_string(state.thread_index() % 4);
  for (auto _ : state) fam.With({name}).Add(4096);
}
BENCHMARK(BM_BackendBytesByName)->Threads(8)->UseRealTime();

void BM_Gather100Backends(benchmark::State& state) {
  auto& m = bridgeMetrics();
  for (int i = 0; i < 100; ++i) {
    std::string name = "backend-" + std::to_string(i);
    m.backendBytesRead.With({name}).Add(1);
    m.backendBytesSent.With({name}).Add(1);
    m.backendAvailable.With({name}).Set(1);
    m.backendOperations.With({"amazon", name, "GET"}).Inc();
    m.backendConnectSeconds.With({"amazon", name}).Observe(0.01);
  }
  metrics::Registry r;
  r.Register(m.Registered());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics::TextFormat(r.Gather());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Gather100Backends)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorerero::cmd
