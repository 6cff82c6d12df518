// Property: for random geometries and data, encoding matches the parity
// definition, and losing any m or fewer chunks is always repaired.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/testing/forms.h"
#include "kolvi/pkg/kolvi/testing/reference.h"

namespace kolvi {
namespace {

std::int64_t uniform(std::mt19937_64& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// New coders as the plugin makes them, and stored geometries with any step
// (including angles wider than the chunk).
Coder randomCoder(std::mt19937_64& rng) {
  const std::int64_t k = uniform(rng, 0, 3) == 0 ? uniform(rng, 13, 16) : uniform(rng, 1, 12);
  const std::int64_t m = uniform(rng, 0, 5) == 0 ? uniform(rng, 9, 14) : uniform(rng, 1, 8);
  // Log-uniform payloads cover one-byte chunks up to block-coded ones.
  std::int64_t payload = static_cast<std::int64_t>(std::exp2(std::uniform_real_distribution<double>(0, 17)(rng)));
  if (uniform(rng, 0, 1) == 0) {
    const auto profile = static_cast<Profile>(uniform(rng, 1, 4));
    for (;;) {
      vorerero::Result<Coder> z = NewCoder(k, m, payload, profile);
      if (z) return *std::move(z);
      EXPECT_EQ(z.error(), ErrPayloadTooSmall);
      payload *= 2;  // as the plugin retries
    }
  }
  const std::int64_t param = (k == 1 || m == 1) ? 0 : (uniform(rng, 0, 1) ? uniform(rng, 1, 8) : uniform(rng, 1, 512));
  vorerero::Result<Coder> z = NewCoderFromParam(k, m, payload, param);
  EXPECT_TRUE(z) << z.error().Message();
  return *std::move(z);
}

std::string describe(const Coder& z, const std::vector<std::int64_t>& missing,
                     const std::vector<std::int64_t>& dropped) {
  std::ostringstream out;
  out << "k=" << z.K() << " m=" << z.M() << " payload=" << z.PayloadSize() << " param=" << z.Parameter()
      << " missing={";
  for (auto i : missing) out << i << ",";
  out << "} dropped={";
  for (auto i : dropped) out << i << ",";
  out << "}";
  return out.str();
}

TEST(RoundTripTest, AnyMOrFewerLossesAreRepaired) {
  // Under every vector form the machine runs, each on the same cases.
  for (const memops::detail::KernelSet* form : testing::UsableForms()) {
    SCOPED_TRACE(form->name);
    const testing::ForcedForm forced(*form);
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 400; ++round) {
      const Coder z = randomCoder(rng);
      const std::int64_t k = z.K(), m = z.M();
      std::vector<std::vector<char>> original = testing::RandomStripe(z, rng);
      auto originalSpans = ChunkSpans(original);
      ASSERT_FALSE(z.Encode(originalSpans));
      const auto data = testing::DataOf(z, original);
      for (std::int64_t i = 0; i < m; ++i) {
        ASSERT_EQ(original[k + i], testing::ReferenceParity(data, z.angles()[i])) << describe(z, {}, {});
      }

      // Lose up to m chunks; a lost parity is either named (rebuilt) or absent.
      std::vector<std::int64_t> chunks(k + m);
      std::iota(chunks.begin(), chunks.end(), 0);
      std::shuffle(chunks.begin(), chunks.end(), rng);
      chunks.resize(uniform(rng, 0, m));
      std::sort(chunks.begin(), chunks.end());
      std::vector<std::vector<char>> damaged = original;
      std::vector<std::span<char>> spans = ChunkSpans(damaged);
      std::vector<std::int64_t> missing, dropped;
      for (std::int64_t i : chunks) {
        testing::FillRandom(damaged[i], rng);
        if (i >= k && uniform(rng, 0, 1) == 0) {
          spans[i] = {};
          dropped.push_back(i);
        } else {
          missing.push_back(i);
        }
      }
      ASSERT_FALSE(z.Reconstruct(spans, missing)) << describe(z, missing, dropped);
      for (std::int64_t i : missing)
        ASSERT_EQ(damaged[i], original[i]) << describe(z, missing, dropped) << " chunk " << i;
    }
  }
}

}  // namespace
}  // namespace kolvi
