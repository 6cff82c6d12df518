// Time of hostile patterns ("a*a*...*a*b" against a run of "a") as the
// pattern grows: the matcher stays near-flat where plain recursion explodes.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/wildcard/match.h"

namespace {

void BM_HostileStars(benchmark::State& state) {
  std::string pattern;
  for (int64_t i = 0; i < state.range(0); ++i) pattern += "a*";
  pattern += "b";
  const std::string name(1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(vorerero::wildcard::Match(pattern, name));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HostileStars)->RangeMultiplier(4)->Range(4, 1024)->Complexity();

void BM_LongLiteralAfterStar(benchmark::State& state) {
  const std::string pattern = "*" + std::string(state.range(0), 'a') + "b";
  const std::string name(1024, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(vorerero::wildcard::Match(pattern, name));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LongLiteralAfterStar)->RangeMultiplier(4)->Range(4, 1024)->Complexity();

}  // namespace
