// Benchmark buffers: one allocation, every chunk starting on a 64-byte
// boundary (ISA-L's xor_gen requires 32), filled with pseudo-random bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kolvi::bench {

// The stripe sizes of the suite: k+m geometries on 1 MiB and 64 KiB of data,
// and on the chunks of the cache cluster's size tiers (16 KiB and 2 KiB).
inline constexpr std::int64_t kStripes[] = {1 << 20, 64 << 10};
inline constexpr std::int64_t kTierChunks[] = {16 << 10, 2 << 10};
inline constexpr std::int64_t kGeometries[][2] = {{4, 2}, {8, 4}, {12, 4}};

// The m lost data chunks of a rebuild: spread over the stripe (i·k/m) or
// contiguous (0..m-1), which needs the most turns of the peeling decoder.
inline std::vector<std::int64_t> LostChunks(std::int64_t k, std::int64_t lost, bool contiguous) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < lost; ++i) out.push_back(contiguous ? i : i * k / lost);
  return out;
}

class AlignedChunks {
 public:
  explicit AlignedChunks(std::span<const std::int64_t> sizes) {
    std::int64_t total = 64;
    for (std::int64_t s : sizes) total += (s + 63) / 64 * 64;
    store_.resize(total);
    std::mt19937_64 rng(1);
    for (char& c : store_) c = static_cast<char>(rng());
    auto base = reinterpret_cast<std::uintptr_t>(store_.data());
    char* p = store_.data() + (64 - base % 64) % 64;
    for (std::int64_t s : sizes) {
      spans_.emplace_back(p, s);
      p += (s + 63) / 64 * 64;
    }
  }
  std::vector<std::span<char>>& spans() { return spans_; }
  unsigned char* bytes(std::size_t i) { return reinterpret_cast<unsigned char*>(spans_[i].data()); }

 private:
  std::vector<char> store_;
  std::vector<std::span<char>> spans_;
};

// Registers the benchmark for every geometry and stripe size, once per set of
// extra trailing arguments.
template <class Bench>
void ForEachGeometry(Bench* bench, std::vector<std::string> extraNames = {},
                     const std::vector<std::vector<std::int64_t>>& extraSets = {{}}) {
  std::vector<std::string> names = {"k", "m", "stripe"};
  names.insert(names.end(), extraNames.begin(), extraNames.end());
  bench->ArgNames(names);
  for (const std::vector<std::int64_t>& extra : extraSets) {
    for (const auto& g : kGeometries) {
      std::vector<std::int64_t> stripes(std::begin(kStripes), std::end(kStripes));
      for (std::int64_t c : kTierChunks) {
        if (std::find(stripes.begin(), stripes.end(), g[0] * c) == stripes.end()) stripes.push_back(g[0] * c);
      }
      for (std::int64_t stripe : stripes) {
        std::vector<std::int64_t> args = {g[0], g[1], stripe};
        args.insert(args.end(), extra.begin(), extra.end());
        bench->Args(args);
      }
    }
  }
}

}  // namespace kolvi::bench
