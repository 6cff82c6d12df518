// DARE encryption and decryption throughput on 64 MiB, per cipher suite.
// scripts/dare_bench.sh runs it beside `openssl speed -evp` of the same
// AEADs: the ratio is what the package framing and the streaming cost.
#include <benchmark/benchmark.h>

#include <string>

#include "cmd/crypto/dare.h"

namespace vorerero::crypto::dare {
namespace {

constexpr size_t kSize = size_t{64} << 20;

const std::string& plaintext() {
  static const std::string p(kSize, 'x');
  return p;
}

Config configFor(int64_t suite) {
  Config c;
  c.key.fill(7);
  c.suite = static_cast<CipherSuite>(suite);
  return c;
}

// Drains r in 1 MiB reads, as a response writer would.
void drain(io::Reader& r, benchmark::State& state) {
  static std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      state.SkipWithError(n.error().Message().c_str());
      return;
    }
    if (*n == 0) return;
    benchmark::DoNotOptimize(buf.data());
  }
}

void BM_Encrypt(benchmark::State& state) {
  const Config c = configFor(state.range(0));
  // The plaintext is made (and its pages touched) before timing starts.
  benchmark::DoNotOptimize(plaintext().data());
  for (auto _ : state) {
    io::SpanReader src{std::string_view(plaintext())};
    auto r = NewEncryptReader(src, c);
    drain(**r, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Decrypt(benchmark::State& state) {
  const Config c = configFor(state.range(0));
  const std::string stream = *Encrypt(plaintext(), c);
  for (auto _ : state) {
    io::SpanReader src{std::string_view(stream)};
    auto r = NewDecryptReader(src, c);
    drain(**r, state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// At least a second each: one 64 MiB pass alone would time page faults.
BENCHMARK(BM_Encrypt)->Arg(0)->Arg(1)->MinTime(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Arg(0)->Arg(1)->MinTime(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorerero::crypto::dare
