// The memory kernels beside glibc, on sizes from in-cache to streaming.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "kolvi/bench/stripe.h"
#include "kolvi/pkg/memops/cpu_features.h"
#include "kolvi/pkg/memops/memops.h"

namespace kolvi::bench {
namespace {

using memops::detail::KernelSet;

// Recorded in the run's context, so the numbers say which form they measure.
[[maybe_unused]] const bool kContext = [] {
  benchmark::AddCustomContext("memops_form", memops::detail::selectKernels(memops::detail::probeCpu()).name);
  return true;
}();

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes");
  for (std::int64_t n : {4 << 10, 64 << 10, 1 << 20, 16 << 20}) b->Arg(n);
}

// Just below and at the body sizes from which copies and clears stream: the
// rows that show whether the thresholds still hold on this machine.
void streamSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("bytes");
  for (std::int64_t from : {memops::detail::kCopyStreamBytes, memops::detail::kClearStreamBytes}) {
    b->Arg(from - 4096);
    b->Arg(from);
  }
}

struct Buffers {
  AlignedChunks chunks;
  explicit Buffers(std::int64_t n) : chunks(std::vector<std::int64_t>{n, n}) {}
  std::span<char> dst() { return chunks.spans()[0]; }
  std::span<char> src() { return chunks.spans()[1]; }
};

template <class Fn>
void run(benchmark::State& state, Fn fn) {
  Buffers b(state.range(0));
  for (auto _ : state) {
    fn(b.dst(), b.src(), state.range(0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Memcpy(benchmark::State& s) {
  run(s, [](std::span<char> d, std::span<char> src, std::int64_t n) { memops::Memcpy(d, 0, src, 0, n); });
}
void BM_GlibcMemcpy(benchmark::State& s) {
  run(s, [](std::span<char> d, std::span<char> src, std::int64_t n) { std::memcpy(d.data(), src.data(), n); });
}
void BM_Memclr(benchmark::State& s) {
  run(s, [](std::span<char> d, std::span<char>, std::int64_t n) { memops::Memclr(d, 0, n); });
}
void BM_GlibcMemset(benchmark::State& s) {
  run(s, [](std::span<char> d, std::span<char>, std::int64_t n) { std::memset(d.data(), 0, n); });
}
void BM_Memxor(benchmark::State& s) {
  run(s, [](std::span<char> d, std::span<char> src, std::int64_t n) { memops::Memxor(d, 0, src, 0, n); });
}
BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_GlibcMemcpy)->Apply(sizes);
BENCHMARK(BM_Memclr)->Apply(sizes);
BENCHMARK(BM_GlibcMemset)->Apply(sizes);
BENCHMARK(BM_Memxor)->Apply(sizes);
BENCHMARK(BM_Memcpy)->Apply(streamSizes);
BENCHMARK(BM_GlibcMemcpy)->Apply(streamSizes);
BENCHMARK(BM_Memclr)->Apply(streamSizes);
BENCHMARK(BM_GlibcMemset)->Apply(streamSizes);

// The many-source XOR of encoding: k sources into one destination, from
// in-cache sizes up.
void BM_MemxorSources(benchmark::State& state) {
  const std::int64_t n = state.range(0), count = state.range(1);
  AlignedChunks chunks(std::vector<std::int64_t>(count + 1, n));
  std::vector<const char*> src;
  for (std::int64_t j = 1; j <= count; ++j) src.push_back(chunks.spans()[j].data());
  for (auto _ : state) {
    memops::MemxorSources(chunks.spans()[0], 0, src, n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * count);
}
BENCHMARK(BM_MemxorSources)->ArgNames({"bytes", "sources"})->ArgsProduct({{2 << 10, 16 << 10}, {4, 8, 12}});

// Each form's XOR and copy called directly, where the machine runs it.
void formBench(benchmark::State& state, const KernelSet* set, bool xorInto) {
  const memops::detail::CpuFeatures f = memops::detail::probeCpu();
  if ((set == &memops::detail::kAVX2 && !hasAVX2(f)) || (set == &memops::detail::kAVX512 && !hasAVX512F(f))) {
    state.SkipWithError("form not usable here");
    return;
  }
  run(state, [&](std::span<char> d, std::span<char> src, std::int64_t n) {
    (xorInto ? set->xorInto : set->copy)(d.data(), src.data(), n);
  });
}
BENCHMARK_CAPTURE(formBench, xor_sse2, &memops::detail::kSSE2, true)->Apply(sizes);
BENCHMARK_CAPTURE(formBench, xor_avx2, &memops::detail::kAVX2, true)->Apply(sizes);
BENCHMARK_CAPTURE(formBench, xor_avx512, &memops::detail::kAVX512, true)->Apply(sizes);
BENCHMARK_CAPTURE(formBench, copy_sse2, &memops::detail::kSSE2, false)->Apply(sizes);
BENCHMARK_CAPTURE(formBench, copy_avx2, &memops::detail::kAVX2, false)->Apply(sizes);
BENCHMARK_CAPTURE(formBench, copy_avx512, &memops::detail::kAVX512, false)->Apply(sizes);

}  // namespace
}  // namespace kolvi::bench

namespace kolvi::bench {
namespace {

// The lagged XOR of the exact rebuild (one division by 1 + z^lag) over 8 KiB,
// with the byte-mask form and with the permute form that keeps the lagged
// bytes in registers.
void lagBench(benchmark::State& state, const KernelSet* set) {
  const memops::detail::CpuFeatures f = memops::detail::probeCpu();
  if ((set == &memops::detail::kAVX512BW && !hasAVX512BW(f)) ||
      (set == &memops::detail::kAVX512VBMI && !hasAVX512VBMI(f))) {
    state.SkipWithError("form not usable here");
    return;
  }
  const std::int64_t n = 8 << 10, lag = state.range(0);
  std::vector<char> buf(n + lag, 1);
  for (auto _ : state) {
    set->xorLagged(buf.data() + lag, nullptr, n, lag);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
void lags(benchmark::internal::Benchmark* b) {
  b->ArgName("lag")->Arg(22)->Arg(88)->Arg(174)->Arg(348)->Arg(696)->Arg(1000);
}
BENCHMARK_CAPTURE(lagBench, avx512bw, &memops::detail::kAVX512BW)->Apply(lags);
BENCHMARK_CAPTURE(lagBench, avx512vbmi, &memops::detail::kAVX512VBMI)->Apply(lags);

}  // namespace
}  // namespace kolvi::bench
