// The comparison: ISA-L's Cauchy Reed-Solomon encode and decode, and its RAID
// XOR parity, on the same geometries and stripe sizes.
#include <benchmark/benchmark.h>
#include <isa-l.h>

#include <string>
#include <vector>

#include "kolvi/bench/stripe.h"

namespace kolvi::bench {
namespace {

// ISA-L takes int sizes; buffer sizes and offsets are computed in size_t.
constexpr std::size_t toSize(int n) { return static_cast<std::size_t>(n); }

struct RsSetup {
  int k, m, len;
  std::vector<unsigned char> matrix, tables;
  RsSetup(int k_, int m_, std::int64_t stripe)
      : k(k_),
        m(m_),
        len(static_cast<int>((stripe + k_ - 1) / k_)),
        matrix(toSize(k_ + m_) * k_),
        tables(toSize(k_) * m_ * 32) {
    gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
    ec_init_tables(k, m, &matrix[toSize(k) * k], tables.data());
  }
};

void BM_IsalRsEncode(benchmark::State& state) {
  RsSetup rs(state.range(0), state.range(1), state.range(2));
  AlignedChunks chunks(std::vector<std::int64_t>(rs.k + rs.m, rs.len));
  std::vector<unsigned char*> data, parity;
  for (int i = 0; i < rs.k; ++i) data.push_back(chunks.bytes(i));
  for (int i = 0; i < rs.m; ++i) parity.push_back(chunks.bytes(rs.k + i));
  for (auto _ : state) {
    ec_encode_data(rs.len, rs.k, rs.m, rs.tables.data(), data.data(), parity.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
}
BENCHMARK(BM_IsalRsEncode)->Apply([](auto* b) { ForEachGeometry(b); });

// Rebuilds m lost data chunks. The decode matrix is inverted once, outside
// the timed loop, as a caller that caches it per loss pattern would.
void BM_IsalRsReconstruct(benchmark::State& state) {
  RsSetup rs(state.range(0), state.range(1), state.range(2));
  const int k = rs.k, lost = rs.m;
  AlignedChunks chunks(std::vector<std::int64_t>(k + rs.m, rs.len));
  std::vector<unsigned char*> data, parity;
  for (int i = 0; i < k; ++i) data.push_back(chunks.bytes(i));
  for (int i = 0; i < rs.m; ++i) parity.push_back(chunks.bytes(k + i));
  ec_encode_data(rs.len, k, rs.m, rs.tables.data(), data.data(), parity.data());

  std::vector<bool> isLost(k + rs.m, false);
  std::vector<int> lostRows;
  for (std::int64_t i : LostChunks(k, lost, state.range(3) != 0)) {
    isLost[i] = true;
    lostRows.push_back(static_cast<int>(i));
  }
  std::vector<unsigned char> survivors(toSize(k) * k), inverse(toSize(k) * k), decode(toSize(lost) * k),
      tables(toSize(k) * lost * 32);
  std::vector<unsigned char*> sources, targets;
  for (int i = 0, row = 0; i < k + rs.m && row < k; ++i) {
    if (isLost[i]) continue;
    std::copy_n(&rs.matrix[toSize(i) * k], k, &survivors[toSize(row) * k]);
    sources.push_back(chunks.bytes(i));
    ++row;
  }
  if (gf_invert_matrix(survivors.data(), inverse.data(), k) != 0) state.SkipWithError("singular matrix");
  for (int r = 0; r < lost; ++r) {
    std::copy_n(&inverse[toSize(lostRows[r]) * k], k, &decode[toSize(r) * k]);
    targets.push_back(chunks.bytes(lostRows[r]));
  }
  ec_init_tables(k, lost, decode.data(), tables.data());
  for (auto _ : state) {
    ec_encode_data(rs.len, k, lost, tables.data(), sources.data(), targets.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
  state.SetLabel("lost " + std::to_string(lost) + (state.range(3) != 0 ? " contiguous" : " spread"));
}
BENCHMARK(BM_IsalRsReconstruct)->Apply([](auto* b) { ForEachGeometry(b, {"contiguous"}, {{0}, {1}}); });

// One XOR parity of the k data chunks (m is ignored): the floor for any
// XOR-based code.
void BM_IsalXorGen(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int len = static_cast<int>((state.range(2) + k - 1) / k);
  AlignedChunks chunks(std::vector<std::int64_t>(k + 1, len));
  std::vector<void*> vects;
  for (int i = 0; i <= k; ++i) vects.push_back(chunks.bytes(i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(xor_gen(k + 1, len, vects.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(2));
}
BENCHMARK(BM_IsalXorGen)->Apply([](auto* b) { ForEachGeometry(b); });

}  // namespace
}  // namespace kolvi::bench
