// Every loss pattern of a few small geometries: each set of up to m lost
// chunks, with the lost parities either named (rebuilt) or absent.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/testing/forms.h"
#include "kolvi/pkg/kolvi/testing/reference.h"

namespace kolvi {
namespace {

struct Geometry {
  const char* name;
  std::int64_t k, m, c, param;
};

class LossEnumerationTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(LossEnumerationTest, EveryPatternOfUpToMLossesIsRepaired) {
  const Geometry& g = GetParam();
  vorerero::Result<Coder> z = NewCoderFromParam(g.k, g.m, g.k * g.c, g.param);
  ASSERT_TRUE(z) << z.error().Message();
  std::mt19937_64 rng(77);
  std::vector<std::vector<char>> original = testing::RandomStripe(*z, rng);
  std::vector<std::span<char>> originalSpans = ChunkSpans(original);
  ASSERT_FALSE(z->Encode(originalSpans));

  const std::int64_t n = g.k + g.m;
  // Under every vector form the machine runs.
  for (const memops::detail::KernelSet* form : testing::UsableForms()) {
    const testing::ForcedForm forced(*form);
    for (std::uint32_t lost = 0; lost < (1u << n); ++lost) {
      if (std::popcount(lost) > g.m) continue;
      const std::uint32_t lostParity = lost >> g.k;
      // Every way of telling a lost parity apart: named, or simply absent.
      for (std::uint32_t absent = lostParity;; absent = (absent - 1) & lostParity) {
        std::vector<std::vector<char>> damaged = original;
        std::vector<std::span<char>> spans = ChunkSpans(damaged);
        std::vector<std::int64_t> missing;
        for (std::int64_t i = 0; i < n; ++i) {
          if (!(lost >> i & 1)) continue;
          testing::FillRandom(damaged[i], rng);
          if (i >= g.k && (absent >> (i - g.k) & 1)) {
            spans[i] = {};
          } else {
            missing.push_back(i);
          }
        }
        ASSERT_FALSE(z->Reconstruct(spans, missing)) << form->name << " lost=" << lost << " absent=" << absent;
        for (std::int64_t i : missing) {
          ASSERT_EQ(damaged[i], original[i])
              << form->name << " lost=" << lost << " absent=" << absent << " chunk " << i;
        }
        if (absent == 0) break;
      }
    }
  }
}

// Linear and block coders, odd and even m, angles wider than the chunk.
INSTANTIATE_TEST_SUITE_P(Geometries, LossEnumerationTest,
                         ::testing::Values(Geometry{"K3M3", 3, 3, 61, 2}, Geometry{"K4M4", 4, 4, 333, 9},
                                           Geometry{"K5M3Block", 5, 3, 20011, 300}, Geometry{"K6M4", 6, 4, 257, 13},
                                           Geometry{"K2M5WideAngles", 2, 5, 17, 40}, Geometry{"K7M2", 7, 2, 1000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolvi
