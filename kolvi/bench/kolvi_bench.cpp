// Kolvi encode and reconstruct throughput, in bytes of stripe data per second.
#include <benchmark/benchmark.h>

#include <numeric>
#include <string>
#include <vector>

#include "kolvi/bench/stripe.h"
#include "kolvi/pkg/kolvi/coder.h"

namespace kolvi::bench {
namespace {

Coder coderFor(benchmark::State& state) {
  vorerero::Result<Coder> z = NewCoder(state.range(0), state.range(1), state.range(2), Profile::kBalanced);
  if (!z) state.SkipWithError(z.error().Message().c_str());
  return *std::move(z);
}

void BM_KolviEncode(benchmark::State& state) {
  const Coder z = coderFor(state);
  AlignedChunks chunks(z.ChunkSizes());
  for (auto _ : state) {
    vorerero::Error err = z.Encode(chunks.spans());
    benchmark::DoNotOptimize(err);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
}
BENCHMARK(BM_KolviEncode)->Apply([](auto* b) { ForEachGeometry(b); });

// Rebuilds `lost` data chunks (1: the single-parity decode; m: the peeling
// decoder at full strength), spread over the stripe or contiguous.
void BM_KolviReconstruct(benchmark::State& state) {
  const Coder z = coderFor(state);
  const std::int64_t lost = state.range(3) == 0 ? z.M() : state.range(3);
  AlignedChunks chunks(z.ChunkSizes());
  if (vorerero::Error err = z.Encode(chunks.spans())) state.SkipWithError(err.Message().c_str());
  const std::vector<std::int64_t> missing = LostChunks(z.K(), lost, state.range(4) != 0);
  for (auto _ : state) {
    vorerero::Error err = z.Reconstruct(chunks.spans(), missing);
    benchmark::DoNotOptimize(err);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
  state.SetLabel("lost " + std::to_string(lost) + (state.range(4) != 0 ? " contiguous" : " spread"));
}
// lost = 0 stands for m.
BENCHMARK(BM_KolviReconstruct)->Apply([](auto* b) {
  ForEachGeometry(b, {"lost", "contiguous"}, {{1, 0}, {0, 0}, {0, 1}});
});

}  // namespace
}  // namespace kolvi::bench
