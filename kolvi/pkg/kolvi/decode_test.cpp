#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/multi_decode.h"
#include "kolvi/pkg/kolvi/testing/reference.h"
#include "kolvi/pkg/memops/memops.h"

namespace kolvi {
namespace {

using testing::FromHex;
using testing::RandomStripe;
using Stripe = std::vector<std::vector<char>>;

Coder mustFromParam(std::int64_t k, std::int64_t m, std::int64_t payload, std::int64_t param) {
  vorerero::Result<Coder> z = NewCoderFromParam(k, m, payload, param);
  EXPECT_TRUE(z.has_value()) << (z ? "" : z.error().Message());
  return *std::move(z);
}

// An encoded random stripe and what it looks like after losing chunks.
struct Fixture {
  Coder coder;
  Stripe original;
  Stripe damaged;
  std::vector<std::span<char>> spans;

  Fixture(Coder z, std::uint64_t seed) : coder(std::move(z)) {
    std::mt19937_64 rng(seed);
    original = RandomStripe(coder, rng);
    auto s = ChunkSpans(original);
    EXPECT_FALSE(coder.Encode(s));
    damaged = original;
    spans = ChunkSpans(damaged);
  }
  // The buffer of a lost chunk gets garbage; it must be overwritten.
  void lose(std::int64_t index) { std::fill(damaged[index].begin(), damaged[index].end(), 0x66); }
  // A chunk nobody has: neither used nor rebuilt.
  void drop(std::int64_t index) { spans[index] = {}; }
  // A surviving parity with wrong bytes: using it would show.
  void corrupt(std::int64_t index) { damaged[index][damaged[index].size() / 2] ^= 1; }
  vorerero::Error reconstruct(std::vector<std::int64_t> missing) { return coder.Reconstruct(spans, missing); }
  bool dataRestored() const { return std::equal(damaged.begin(), damaged.begin() + coder.K(), original.begin()); }
};

TEST(ReconstructTest, WorkedExampleTurnByTurn) {
  const Coder z = mustFromParam(3, 3, 12, 1);
  Stripe chunks = z.NewChunks();
  chunks[0] = FromHex("01 02 03 04");
  chunks[1] = FromHex("10 20 30 40");
  chunks[2] = FromHex("A0 B0 C0 D0");
  auto spans = ChunkSpans(chunks);
  ASSERT_FALSE(z.Encode(spans));

  // The assignment: parity 0 (+1) rebuilds chunk 0 from its window at 0,
  // parity 1 (-1) chunk 2 from its window at (k-1-2)·1 = 0.
  std::array<std::int64_t, 2> targets{0, 2}, order{0, 1};
  std::array<std::int64_t, 3> targetAngle{1, 0, -1}, progress{0, 0, 0}, windowChunk{3, 0, 4}, windowOffset{};
  detail::DecodeLists lists{targets, order, targetAngle, progress, windowChunk, windowOffset};
  memops::Memcpy(spans[0], 0, spans[3], 0, 4);
  memops::Memcpy(spans[2], 0, spans[4], 0, 4);
  EXPECT_EQ(chunks[0], FromHex("01 12 83 84"));
  EXPECT_EQ(chunks[2], FromHex("A0 A0 E1 E2"));

  detail::ChunkIterator it{.remaining = 2};
  auto [t, allowance] = it.nextChunk(lists);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(allowance, 2);
  detail::xorPositive(spans, 3, 4, 0, 1, 0, 2);
  progress[0] = 2;
  EXPECT_EQ(chunks[0], FromHex("01 02 83 84"));

  std::tie(t, allowance) = it.nextChunk(lists);
  EXPECT_EQ(t, 2);
  EXPECT_EQ(allowance, 4);
  detail::xorNegative(spans, 3, 4, 2, -1, 0, 4);
  progress[2] = 4;
  EXPECT_EQ(chunks[2], FromHex("A0 B0 C0 D0"));
  it.skipChunk(lists, 2);
  EXPECT_EQ(it.remaining, 1);
  EXPECT_EQ(targets[0], 0);
  EXPECT_EQ(order[0], 0);

  std::tie(t, allowance) = it.nextChunk(lists);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(allowance, 4096);
  detail::xorPositive(spans, 3, 4, 0, 1, 2, 4);
  EXPECT_EQ(chunks[0], FromHex("01 02 03 04"));

  // And the whole decoder does the same from the lost state.
  std::fill(chunks[0].begin(), chunks[0].end(), 0x00);
  std::fill(chunks[2].begin(), chunks[2].end(), 0x7F);
  spans[5] = {};
  ASSERT_FALSE(z.Reconstruct(spans, std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(chunks[0], FromHex("01 02 03 04"));
  EXPECT_EQ(chunks[2], FromHex("A0 B0 C0 D0"));
}

TEST(ReconstructTest, SkipChunkRenumbersOrderAndCursor) {
  // Four targets; the parity order visits places 3, 0, 2, 1.
  std::array<std::int64_t, 4> targets{1, 3, 4, 6}, order{3, 0, 2, 1};
  std::array<std::int64_t, 7> angles{}, progress{}, windowChunk{}, windowOffset{};
  detail::DecodeLists lists{targets, order, angles, progress, windowChunk, windowOffset};
  detail::ChunkIterator it{.remaining = 4, .current = 1, .cursor = 2};
  it.skipChunk(lists, 3);  // place 1 in targets, place 3 in order
  EXPECT_EQ(it.remaining, 3);
  EXPECT_EQ((std::vector<std::int64_t>{targets[0], targets[1], targets[2]}), (std::vector<std::int64_t>{1, 4, 6}));
  EXPECT_EQ((std::vector<std::int64_t>{order[0], order[1], order[2]}), (std::vector<std::int64_t>{2, 0, 1}));
  EXPECT_EQ(it.cursor, 1);  // compared with the place in targets (1), not in order
}

struct LossCase {
  const char* name;
  std::int64_t k, m, c, param;
  std::vector<std::int64_t> lost;     // data chunks lost and named
  std::vector<std::int64_t> dropped;  // parity chunks absent and not named
  std::vector<std::int64_t> named;    // parity chunks to rebuild
  std::vector<std::int64_t> corrupt;  // parities that must not be read
};

class ReconstructLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(ReconstructLossTest, RebuildsWhatWasLost) {
  const LossCase& c = GetParam();
  Fixture f(mustFromParam(c.k, c.m, c.k * c.c, c.param), 21);
  std::vector<std::int64_t> missing = c.lost;
  for (std::int64_t i : c.lost) f.lose(i);
  for (std::int64_t p : c.dropped) f.drop(p);
  for (std::int64_t p : c.named) {
    f.lose(p);
    missing.push_back(p);
  }
  for (std::int64_t p : c.corrupt) f.corrupt(p);
  ASSERT_FALSE(f.reconstruct(missing));
  EXPECT_TRUE(f.dataRestored());
  for (std::int64_t p : c.named) EXPECT_EQ(f.damaged[p], f.original[p]) << "parity " << p;
}

// Angles with param s: m = 3 gives +s, -s, 0; m = 5 gives +2s, -2s, +s, -s, 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconstructLossTest,
    ::testing::Values(LossCase{"AllThreeLost", 3, 3, 1000, 75, {0, 1, 2}, {}, {}, {}},
                      LossCase{"ParityOnly", 4, 3, 20000, 100, {}, {}, {4, 6}, {}},
                      LossCase{"DataAndParity", 4, 3, 20000, 100, {1, 2}, {}, {6}, {}},
                      // One loss: the first available parity in index order, here 1.
                      LossCase{"SingleLossSkipsAbsentParity", 5, 3, 20000, 200, {3}, {5}, {}, {7}},
                      LossCase{"SingleLossSkipsNamedParity", 5, 3, 1000, 20, {0}, {}, {5}, {7}},
                      LossCase{"SingleLossBlockCoder", 6, 2, 70000, 512, {5}, {}, {}, {7}},
                      LossCase{"MOneSingleLoss", 6, 1, 5000, 0, {2}, {}, {}, {}},
                      LossCase{"KOneCopiesFromFirstAvailable", 1, 3, 5000, 0, {0}, {1}, {}, {3}},
                      // Parities 1 and 3 (the negative ones) are absent: 0, 2, 4 rebuild.
                      LossCase{"OnlyNonNegativeAngles", 4, 5, 3000, 50, {0, 2, 3}, {5, 7}, {}, {}},
                      LossCase{"OnlyNegativeAngles", 4, 5, 3000, 50, {1, 2}, {4, 6, 8}, {}, {}},
                      // More parities than losses: only the first ones are read.
                      LossCase{"ExtraParitiesUnread", 8, 4, 3000, 40, {2, 5}, {}, {}, {10, 11}},
                      LossCase{"AnglesWiderThanChunk", 3, 4, 10, 512, {0, 2}, {}, {}, {}},
                      LossCase{"DynamicDecoder", 13, 4, 3000, 20, {0, 6, 7, 12}, {}, {}, {}},
                      LossCase{"DynamicManyParities", 3, 14, 3000, 10, {0, 1, 2}, {3, 4, 5, 6}, {16}, {14, 15}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReconstructTest, StaticAndDynamicDecodersAgree) {
  std::mt19937_64 rng(30);
  for (int round = 0; round < 20; ++round) {
    Fixture f(mustFromParam(12, 12, std::int64_t{12} * 2000, 7), 100 + round);
    std::vector<std::int64_t> all(12);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    const auto n = 2 + static_cast<std::int64_t>(rng() % 11);
    std::vector<std::int64_t> lost(all.begin(), all.begin() + n);
    std::sort(lost.begin(), lost.end());
    for (std::int64_t i : lost) f.lose(i);
    Stripe second = f.damaged;
    auto secondSpans = ChunkSpans(second);
    ASSERT_FALSE(detail::staticMultiDecode(12, 12, f.coder.angles(), f.spans, lost, {}));
    ASSERT_FALSE(detail::dynamicMultiDecode(12, 12, f.coder.angles(), secondSpans, lost, {}));
    EXPECT_TRUE(f.dataRestored());
    EXPECT_EQ(second, f.damaged);
  }
}

// Two lost chunks are solved through a recurrence of lag d = (t2-t1)·(a1-a2):
// every pair of data chunks and of parities (so every sign of the two
// angles), at chunk sizes around d and around a vector.
TEST(ReconstructTest, TwoLostChunksAtEveryPairAndChunkSizeAroundTheLag) {
  constexpr std::int64_t k = 5, m = 4;
  for (const std::int64_t s : {1, 7, 40}) {
    const std::array<std::int64_t, m> angles{2 * s, -2 * s, s, -s};
    for (std::int64_t p = 0; p < m; ++p) {
      for (std::int64_t q = p + 1; q < m; ++q) {
        for (std::int64_t t1 = 0; t1 < k; ++t1) {
          for (std::int64_t t2 = t1 + 1; t2 < k; ++t2) {
            const std::int64_t d = (t2 - t1) * std::abs(angles[p] - angles[q]);
            for (const std::int64_t c : {std::int64_t{1}, std::int64_t{63}, std::int64_t{64}, std::int64_t{65},
                                         std::int64_t{129}, d - 1, d, d + 1, 2 * d + 1, 3 * d + 70}) {
              if (c < 1) continue;
              Fixture f(mustFromParam(k, m, k * c, s), 70 + c);
              for (std::int64_t r = 0; r < m; ++r) {
                if (r != p && r != q) f.drop(k + r);
              }
              f.lose(t1);
              f.lose(t2);
              ASSERT_FALSE(f.reconstruct({t1, t2}));
              ASSERT_TRUE(f.dataRestored())
                  << "s=" << s << " parities " << p << "," << q << " lost " << t1 << "," << t2 << " c=" << c;
            }
          }
        }
      }
    }
  }
}

// Three or four equally spaced losses are solved by divided differences over
// the parities: every such loss set of 8+4 and every choice of parities, on
// coders of every profile, at chunk sizes from a vector to past the room of
// that solver (where the turns take over).
TEST(ReconstructTest, EquallySpacedLossesAtEveryProfileAndChunkSize) {
  constexpr std::int64_t k = 8, m = 4;
  for (const Profile profile : {Profile::kBasic, Profile::kEfficiency, Profile::kBalanced, Profile::kPerformance}) {
    for (const std::int64_t c : {64, 65, 1000, 2048, 5000, 12000, 15000}) {
      vorerero::Result<Coder> z = NewCoder(k, m, k * c, profile);
      if (!z) continue;  // the chunk too small for the step
      for (std::int64_t n = 3; n <= m; ++n) {
        for (std::int64_t step = 1; (n - 1) * step < k; ++step) {
          for (std::int64_t t0 = 0; t0 + (n - 1) * step < k; ++t0) {
            // Every set of n parities: the others are absent.
            for (std::uint32_t used = 0; used < (1u << m); ++used) {
              if (std::popcount(used) != n) continue;
              Fixture f(*z, 90 + c);
              std::vector<std::int64_t> lost;
              for (std::int64_t r = 0; r < n; ++r) lost.push_back(t0 + r * step);
              for (std::int64_t t : lost) f.lose(t);
              for (std::int64_t p = 0; p < m; ++p) {
                if (!(used >> p & 1)) f.drop(k + p);
              }
              ASSERT_FALSE(f.reconstruct(lost));
              ASSERT_TRUE(f.dataRestored()) << "profile " << static_cast<int>(profile) << " c=" << c << " n=" << n
                                            << " step=" << step << " t0=" << t0 << " parities=" << used;
            }
          }
        }
      }
    }
  }
}

TEST(ReconstructTest, TooFewParityWritesNothing) {
  struct Case {
    const char* name;
    std::int64_t k, m;
    std::vector<std::int64_t> missing, dropped;
  };
  const std::vector<Case> cases = {
      {"MOneTwoLost", 4, 1, {0, 1}, {}},
      {"SingleLossNoParity", 4, 2, {3}, {4, 5}},
      {"SingleLossOnlyNamedParity", 4, 2, {3, 4}, {5}},
      {"MoreLostThanAvailable", 6, 4, {0, 1, 2}, {7, 8}},
  };
  for (const Case& c : cases) {
    Fixture f(mustFromParam(c.k, c.m, c.k * 100, c.m == 1 ? 0 : 3), 40);
    for (std::int64_t i : c.missing) f.lose(i);
    for (std::int64_t p : c.dropped) f.drop(p);
    const Stripe before = f.damaged;
    EXPECT_EQ(f.reconstruct(c.missing), ErrTooFewParity) << c.name;
    EXPECT_EQ(f.damaged, before) << c.name;
  }
}

TEST(ReconstructTest, RefusesBadRequestsWithoutWriting) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> missing;
    std::function<void(Fixture&)> mutate;
  };
  // k = 4, m = 3; chunk sizes 500 x4, 503, 503, 500.
  const auto none = [](Fixture&) {};
  const std::vector<Case> cases = {
      {"ListTooShort", {0}, [](Fixture& f) { f.spans.pop_back(); }},
      {"ListTooLong", {0}, [](Fixture& f) { f.spans.push_back({}); }},
      {"LostDataAbsent", {1}, [](Fixture& f) { f.drop(1); }},
      {"OtherDataAbsent", {1}, [](Fixture& f) { f.drop(2); }},
      {"DataShort", {1}, [](Fixture& f) { f.spans[0] = f.spans[0].first(499); }},
      {"DataLong",
       {1},
       [](Fixture& f) {
         f.damaged[1].push_back(0);
         f.spans[1] = f.damaged[1];
       }},
      {"NamedParityAbsent", {0, 5}, [](Fixture& f) { f.drop(5); }},
      {"NamedParityShort", {0, 5}, [](Fixture& f) { f.spans[5] = f.spans[5].first(502); }},
      {"AvailableParityShort", {0}, [](Fixture& f) { f.spans[4] = f.spans[4].first(502); }},
      {"Unsorted", {2, 0}, none},
      {"Repeated", {1, 1}, none},
      {"ParityBeforeData", {5, 1}, none},
      {"Negative", {-1, 2}, none},
      {"PastTheEnd", {0, 7}, none},
  };
  for (const Case& c : cases) {
    Fixture f(mustFromParam(4, 3, 2000, 1), 50);
    c.mutate(f);
    const Stripe before = f.damaged;
    EXPECT_EQ(f.reconstruct(c.missing), ErrInvalidChunks) << c.name;
    EXPECT_EQ(f.damaged, before) << c.name;
  }
}

TEST(ReconstructTest, NothingMissingChangesNothing) {
  Fixture f(mustFromParam(4, 2, 4000, 10), 60);
  f.drop(4);
  ASSERT_FALSE(f.reconstruct({}));
  EXPECT_EQ(f.damaged, f.original);
}

}  // namespace
}  // namespace kolvi
