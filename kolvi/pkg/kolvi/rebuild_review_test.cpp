// The exact rebuilds of several lost chunks (the two-loss recurrence, the
// divided differences of equally spaced losses) and their lagged XOR, checked
// against the data they must give back: every loss set of small geometries,
// chunk sizes around the recurrence lags and the vector width, around the
// room of the divided differences, every profile, every vector form, and
// buffers flush against unmapped pages or off their alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/progression_decode.h"
#include "kolvi/pkg/kolvi/shifted_xor.h"
#include "kolvi/pkg/kolvi/testing/fenced_buffer.h"
#include "kolvi/pkg/kolvi/testing/forms.h"
#include "kolvi/pkg/kolvi/testing/reference.h"
#include "kolvi/pkg/memops/kernels.h"

namespace kolvi {
namespace {

using memops::detail::KernelSet;
using Stripe = std::vector<std::vector<char>>;

using testing::FencedBuffer;

// p[i] ^= p[i-lag] for every lag 1..200 (and each side of the vector counts
// the permute forms switch at) and every length 0..300, with the range
// [p-lag, p+n) flush against an unmapped page at either end, so that the
// alignment of p runs through every value; under every vector form.
TEST(LaggedKernelTest, EveryLagAndLengthAgainstAByteLoopAtPageEdges) {
  std::vector<std::int64_t> lags;
  for (std::int64_t lag = 1; lag <= 200; ++lag) lags.push_back(lag);
  for (std::int64_t lag : {255, 256, 257, 703, 704, 705, 767, 768, 769, 1000}) lags.push_back(lag);
  constexpr std::int64_t kMaxN = 300;
  std::mt19937_64 rng(41);
  std::vector<char> want;
  for (const KernelSet* form : testing::UsableForms()) {
    for (const bool atEnd : {true, false}) {
      FencedBuffer buf(kMaxN + 1000, atEnd);
      ASSERT_TRUE(buf.ok());
      const std::span<char> s = buf.span();
      for (const std::int64_t lag : lags) {
        for (std::int64_t n = 0; n <= kMaxN; ++n) {
          // atEnd: p+n is the last byte; else p-lag is the first.
          const std::int64_t at = atEnd ? std::ssize(s) - n : lag;
          for (std::int64_t i = at - lag; i < at + n; ++i) s[i] = static_cast<char>(rng());
          want.assign(s.begin() + (at - lag), s.begin() + (at + n));
          for (std::int64_t i = lag; i < std::ssize(want); ++i) want[i] = static_cast<char>(want[i] ^ want[i - lag]);
          form->xorLagged(s.data() + at, nullptr, n, lag);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), s.begin() + (at - lag)))
              << form->name << " lag=" << lag << " n=" << n << (atEnd ? " end" : " start");
        }
      }
    }
  }
}

// An encoded random stripe; rebuilds a missing list with some parities
// absent and reports whether every data chunk and named parity came back.
struct Stripes {
  Coder coder;
  Stripe original;

  Stripes(Coder z, std::uint64_t seed) : coder(std::move(z)) {
    std::mt19937_64 rng(seed);
    original = testing::RandomStripe(coder, rng);
    std::vector<std::span<char>> s = ChunkSpans(original);
    EXPECT_FALSE(coder.Encode(s));
  }

  // "" when the rebuild is exact, else what went wrong.
  std::string rebuild(const std::vector<std::int64_t>& missing, std::uint32_t absentParities) const {
    Stripe damaged = original;
    std::vector<std::span<char>> spans = ChunkSpans(damaged);
    for (std::int64_t i : missing) std::fill(damaged[i].begin(), damaged[i].end(), 0x5A);
    for (std::int64_t p = 0; p < coder.M(); ++p) {
      const bool named = std::find(missing.begin(), missing.end(), coder.K() + p) != missing.end();
      if (!named && (absentParities >> p & 1)) spans[coder.K() + p] = {};
    }
    if (vorerero::Error err = coder.Reconstruct(spans, missing)) return "error " + err.Message();
    for (std::int64_t i = 0; i < coder.K() + coder.M(); ++i) {
      if (!spans[i].empty() && damaged[i] != original[i]) return "chunk " + std::to_string(i) + " differs";
    }
    return "";
  }
};

std::string describe(const Coder& z, std::int64_t c, const std::vector<std::int64_t>& missing, std::uint32_t absent) {
  std::string s = "k=" + std::to_string(z.K()) + " m=" + std::to_string(z.M()) + " s=" + std::to_string(z.Parameter()) +
                  " c=" + std::to_string(c) + " missing";
  for (std::int64_t i : missing) s += " " + std::to_string(i);
  return s + " absent parities=" + std::to_string(absent);
}

// Every missing list a geometry can rebuild: all subsets of the k+m chunks
// with at most m members, and for the data-only ones every set of absent
// parities that still leaves enough.
void everyLossSet(const Coder& z, std::int64_t c, std::uint64_t seed) {
  const Stripes st(z, seed);
  const std::int64_t k = z.K(), m = z.M(), all = k + m;
  for (std::uint32_t set = 1; set < (1u << all); ++set) {
    const int lost = std::popcount(set);
    if (lost > m) continue;
    std::vector<std::int64_t> missing;
    for (std::int64_t i = 0; i < all; ++i) {
      if (set >> i & 1) missing.push_back(i);
    }
    const bool dataOnly = missing.back() < k;
    for (std::uint32_t absent = 0; absent < (dataOnly ? (1u << m) : 1u); ++absent) {
      if (m - std::popcount(absent) < lost) continue;
      const std::string what = st.rebuild(missing, absent);
      ASSERT_EQ(what, "") << describe(z, c, missing, absent);
    }
  }
}

// The lags D·(a1-a2) of every pair of data chunks and of parities, and the
// chunk sizes one either side of each, of the vector widths and of one byte.
std::vector<std::int64_t> sizesAroundLags(std::int64_t k, std::span<const std::int64_t> angles, std::int64_t cap) {
  std::set<std::int64_t> sizes = {1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};
  for (std::size_t p = 0; p < angles.size(); ++p) {
    for (std::size_t q = p + 1; q < angles.size(); ++q) {
      for (std::int64_t dist = 1; dist < k; ++dist) {
        const std::int64_t d = dist * std::llabs(angles[p] - angles[q]);
        for (std::int64_t c : {d - 1, d, d + 1, 2 * d + 1}) {
          if (c >= 1 && c <= cap) sizes.insert(c);
        }
      }
    }
  }
  return {sizes.begin(), sizes.end()};
}

struct Geometry {
  std::int64_t k, m, param;
};

// Small geometries, m odd (an angle of 0) and even, whole loss enumeration.
TEST(ExactRebuildTest, EveryLossSetOfSmallGeometriesAtSizesAroundTheLags) {
  for (const Geometry g :
       {Geometry{3, 2, 1}, Geometry{3, 3, 1}, Geometry{4, 3, 2}, Geometry{5, 4, 1}, Geometry{4, 4, 3},
        Geometry{6, 3, 5}, Geometry{5, 5, 1}, Geometry{3, 4, 40}, Geometry{8, 4, 10}, Geometry{7, 5, 2}}) {
    vorerero::Result<Coder> probe = NewCoderFromParam(g.k, g.m, g.k * 64, g.param);
    ASSERT_TRUE(probe) << probe.error().Message();
    for (const std::int64_t c : sizesAroundLags(g.k, probe->angles(), 400)) {
      vorerero::Result<Coder> z = NewCoderFromParam(g.k, g.m, g.k * c, g.param);
      if (!z) continue;
      everyLossSet(*z, c, 7 + c);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The equally spaced data losses of larger geometries, static and dynamic
// decoder alike, with every parity set of the right size absent or present.
TEST(ExactRebuildTest, EquallySpacedAndPairedLossesUpToAndPastTwelve) {
  for (const Geometry g :
       {Geometry{12, 12, 1}, Geometry{12, 5, 3}, Geometry{13, 4, 2}, Geometry{16, 13, 1}, Geometry{8, 7, 9}}) {
    for (const std::int64_t c : {1, 5, 64, 129, 700, 3001}) {
      vorerero::Result<Coder> z = NewCoderFromParam(g.k, g.m, g.k * c, g.param);
      ASSERT_TRUE(z) << z.error().Message();
      const Stripes st(*z, 11 + c);
      std::mt19937_64 rng(c);
      for (std::int64_t n = 2; n <= std::min(g.m, g.k); ++n) {
        for (std::int64_t step = 1; (n - 1) * step < g.k; ++step) {
          for (std::int64_t t0 = 0; t0 + (n - 1) * step < g.k; ++t0) {
            std::vector<std::int64_t> missing;
            for (std::int64_t r = 0; r < n; ++r) missing.push_back(t0 + r * step);
            // All parities, and a few random sets of absent ones.
            for (int draw = 0; draw < 4; ++draw) {
              std::uint32_t absent = draw == 0 ? 0 : static_cast<std::uint32_t>(rng()) & ((1u << g.m) - 1);
              while (g.m - std::popcount(absent) < n) absent &= absent - 1;
              ASSERT_EQ(st.rebuild(missing, absent), "") << describe(*z, c, missing, absent);
            }
          }
        }
      }
    }
  }
}

// The divided differences work in a fixed room per thread: chunk sizes one
// either side of where that room runs out (and the turns take over) rebuild
// the same bytes.
TEST(ExactRebuildTest, EquallySpacedLossesAroundTheEndOfTheWorkingRoom) {
  struct Case {
    std::int64_t k, m, param;
    std::vector<std::int64_t> missing;
    std::uint32_t absent;
  };
  const Case cases[] = {
      {8, 4, 1, {0, 1, 2, 3}, 0}, {8, 4, 3, {0, 1, 2, 3}, 0},  {8, 4, 2, {1, 3, 5, 7}, 0},
      {8, 4, 2, {2, 3, 4}, 0},    {8, 4, 2, {2, 3, 4}, 1},     {12, 5, 1, {0, 1, 2, 3, 4}, 0},
      {6, 3, 4, {0, 2, 4}, 0},    {12, 4, 9, {3, 4, 5, 6}, 0}, {13, 4, 1, {0, 1, 2, 3}, 0},
  };
  for (const Case& t : cases) {
    const auto n = std::ssize(t.missing);
    const std::int64_t step = t.missing[1] - t.missing[0];
    // The room the divided differences take per lost chunk, as in their
    // working buffers: the chunk plus two margins of the angle spread.
    vorerero::Result<Coder> probe = NewCoderFromParam(t.k, t.m, t.k * 64, t.param);
    ASSERT_TRUE(probe);
    std::int64_t widest = 0;
    for (std::int64_t p = 0, used = 0; p < t.m && used < n; ++p) {
      if (t.absent >> p & 1) continue;
      widest = std::max<std::int64_t>(widest, std::llabs(probe->angles()[p]));
      ++used;
    }
    const std::int64_t margin = 2 * (n - 1) * step * widest + 2 * step * widest;
    const std::int64_t last = (std::int64_t{64} * 1024) / n - 2 * margin;
    for (std::int64_t c = last - 3; c <= last + 3; ++c) {
      vorerero::Result<Coder> z = NewCoderFromParam(t.k, t.m, t.k * c, t.param);
      ASSERT_TRUE(z) << z.error().Message();
      const Stripes st(*z, 3 + c);
      ASSERT_EQ(st.rebuild(t.missing, t.absent), "") << describe(*z, c, t.missing, t.absent);
    }
  }
}

// Pairs of lost data chunks of large chunks, block-coded and many-source
// sizes included, with lags below and far above a vector.
TEST(ExactRebuildTest, PairsOfLargeChunks) {
  for (const auto& [param, c] :
       {std::pair{1, 20000}, std::pair{100, 16385}, std::pair{3, 70001}, std::pair{257, 40000}}) {
    vorerero::Result<Coder> z = NewCoderFromParam(8, 4, std::int64_t{8} * c, param);
    ASSERT_TRUE(z) << z.error().Message();
    const Stripes st(*z, 23 + c);
    for (std::int64_t t1 = 0; t1 < 8; ++t1) {
      for (std::int64_t t2 = t1 + 1; t2 < 8; ++t2) {
        for (std::uint32_t absent : {0u, 3u, 5u, 9u, 6u, 12u}) {
          ASSERT_EQ(st.rebuild({t1, t2}, absent), "") << describe(*z, c, {t1, t2}, absent);
        }
      }
    }
  }
}

// Random geometries, chunk sizes, missing lists and absent parities, the
// rebuild checked byte for byte (the fuzz target's check, with losses drawn
// to reach every decoder).
TEST(ExactRebuildTest, RandomGeometriesAndLossSets) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 1500; ++round) {
    const std::int64_t k = 2 + static_cast<std::int64_t>(rng() % 18), m = 2 + static_cast<std::int64_t>(rng() % 13);
    const std::int64_t param = 1 + static_cast<std::int64_t>(rng() % (rng() % 2 ? 6 : 200));
    const std::int64_t c = 1 + static_cast<std::int64_t>(rng() % (rng() % 4 ? 300 : 6000));
    vorerero::Result<Coder> z = NewCoderFromParam(k, m, k * c, param);
    ASSERT_TRUE(z) << z.error().Message();
    const Stripes st(*z, rng());
    for (int draw = 0; draw < 4; ++draw) {
      const std::int64_t n = 2 + static_cast<std::int64_t>(rng() % (std::min(k, m) - 1));
      std::vector<std::int64_t> missing;
      if (draw % 2 == 0) {
        // Equally spaced data chunks.
        const std::int64_t step = 1 + static_cast<std::int64_t>(rng() % ((k - 1) / (n - 1)));
        const std::int64_t t0 = static_cast<std::int64_t>(rng() % (k - (n - 1) * step));
        for (std::int64_t r = 0; r < n; ++r) missing.push_back(t0 + r * step);
      } else {
        std::vector<std::int64_t> all(k + m);
        std::iota(all.begin(), all.end(), 0);
        std::shuffle(all.begin(), all.end(), rng);
        missing.assign(all.begin(), all.begin() + n);
        std::sort(missing.begin(), missing.end());
      }
      const auto lostData = std::count_if(missing.begin(), missing.end(), [&](std::int64_t i) { return i < k; });
      const auto usable = [&](std::uint32_t absent) {
        std::int64_t count = 0;
        for (std::int64_t p = 0; p < m; ++p) {
          count += !(absent >> p & 1) && std::find(missing.begin(), missing.end(), k + p) == missing.end();
        }
        return count;
      };
      // Random absent parities, as long as enough stay that are not named.
      std::uint32_t absent = static_cast<std::uint32_t>(rng()) & ((1u << m) - 1);
      while (absent != 0 && usable(absent) < lostData) absent &= absent - 1;
      if (usable(absent) < lostData) continue;
      ASSERT_EQ(st.rebuild(missing, absent), "") << describe(*z, c, missing, absent);
    }
  }
}

// Where the divided differences decline, they have written nothing: the
// caller's chunks are as they were, so the turns start from them.
TEST(ExactRebuildTest, DeclinedDividedDifferencesLeaveTheChunksAlone) {
  constexpr std::int64_t k = 8, m = 4;
  const std::vector<std::int64_t> lostData = {0, 1, 2, 3};
  for (const std::int64_t c : {16000, 16381, 16382, 16400, 30000}) {
    vorerero::Result<Coder> z = NewCoderFromParam(k, m, k * c, 1);
    ASSERT_TRUE(z);
    std::mt19937_64 rng(c);
    Stripe chunks = testing::RandomStripe(*z, rng);
    std::vector<std::span<char>> spans = ChunkSpans(chunks);
    ASSERT_FALSE(z->Encode(spans));
    const Stripe original = chunks;
    for (std::int64_t t : lostData) std::fill(chunks[t].begin(), chunks[t].end(), 0x3C);
    const Stripe before = chunks;
    std::array<std::int64_t, m> parityIndex{8, 9, 10, 11};
    std::array<bool, k> lost{true, true, true, true, false, false, false, false};
    std::array<detail::ShiftedTerm, k + 1> terms{};
    const bool solved = detail::solveProgression(spans, k, c, lostData, parityIndex, z->angles(), lost, terms);
    if (solved) {
      EXPECT_EQ(chunks, original) << "c=" << c;
    } else {
      EXPECT_EQ(chunks, before) << "c=" << c;
    }
  }
}

// Every profile picks its own angle step; pairs and equally spaced losses at
// the chunk sizes of the cache tiers and around the vector width.
TEST(ExactRebuildTest, EveryProfileRebuildsPairsAndEquallySpacedLosses) {
  for (const Profile profile : {Profile::kBasic, Profile::kEfficiency, Profile::kBalanced, Profile::kPerformance}) {
    for (const auto& [k, m] : {std::pair{4, 2}, std::pair{6, 3}, std::pair{8, 4}, std::pair{12, 4}, std::pair{10, 5}}) {
      for (const std::int64_t c : {64, 127, 128, 129, 1000, 2048, 8191, 14000, 16384, 17000}) {
        vorerero::Result<Coder> z = NewCoder(k, m, k * c, profile);
        if (!z) continue;  // the chunk too small for the step
        const Stripes st(*z, 5 + c);
        std::vector<std::vector<std::int64_t>> sets = {{0, 1}, {0, k - 1}, {k - 2, k - 1}, {1, k}};
        for (std::int64_t n = 3; n <= m; ++n) {
          std::vector<std::int64_t> contiguous, spread, tail;
          for (std::int64_t r = 0; r < n; ++r) {
            contiguous.push_back(r);
            tail.push_back(k - n + r);
            if (r * 2 < k) spread.push_back(r * 2);
          }
          sets.push_back(contiguous);
          sets.push_back(tail);
          if (std::ssize(spread) == n) sets.push_back(spread);
        }
        for (const std::vector<std::int64_t>& missing : sets) {
          for (std::uint32_t absent : {0u, 1u, 2u}) {
            if (m - std::popcount(absent) < std::ssize(missing)) continue;
            ASSERT_EQ(st.rebuild(missing, absent), "")
                << "profile " << static_cast<int>(profile) << " " << describe(*z, c, missing, absent);
          }
        }
      }
    }
  }
}

// Chunks at every misalignment inside one buffer with guard bytes between
// them, under every vector form: the rebuild writes its chunks and nothing
// else.
TEST(ExactRebuildTest, MisalignedChunksWithGuardsUnderEveryForm) {
  constexpr std::int64_t kGuard = 67;
  constexpr char kGuardByte = 0x7E;
  struct Case {
    std::int64_t k, m, param, c;
    std::vector<std::int64_t> missing;
  };
  const Case cases[] = {
      {5, 4, 1, 1, {0, 1}},       {5, 4, 3, 37, {1, 3}},          {8, 4, 10, 2048, {0, 1, 2, 3}},
      {8, 4, 2, 777, {1, 3, 5}},  {6, 3, 7, 100, {0, 5}},         {12, 4, 1, 129, {4, 5, 6, 7}},
      {4, 3, 5, 5000, {0, 1, 2}}, {13, 4, 2, 300, {3, 6, 9, 12}}, {3, 2, 1, 64, {0, 2}},
  };
  for (const KernelSet* form : testing::UsableForms()) {
    const testing::ForcedForm forced(*form);
    for (const Case& t : cases) {
      vorerero::Result<Coder> z = NewCoderFromParam(t.k, t.m, t.k * t.c, t.param);
      ASSERT_TRUE(z) << z.error().Message();
      const Stripes st(*z, 19 + t.c);
      for (std::int64_t shift = 0; shift < 3; ++shift) {
        std::int64_t total = kGuard;
        for (std::int64_t size : z->ChunkSizes()) total += size + kGuard + 1;
        std::vector<char> arena(total, kGuardByte);
        std::vector<std::span<char>> spans;
        std::int64_t at = kGuard;
        for (std::int64_t i = 0; i < t.k + t.m; ++i) {
          const std::int64_t size = z->ChunkSizes()[i];
          at += (i + shift) % 2;  // every other chunk off by one more byte
          spans.emplace_back(arena.data() + at, size);
          std::copy(st.original[i].begin(), st.original[i].end(), spans.back().begin());
          at += size + kGuard;
        }
        for (std::int64_t i : t.missing) std::fill(spans[i].begin(), spans[i].end(), 0);
        ASSERT_FALSE(z->Reconstruct(spans, t.missing));
        std::vector<char> want(total, kGuardByte);
        for (std::int64_t i = 0; i < t.k + t.m; ++i) {
          std::copy(st.original[i].begin(), st.original[i].end(), want.begin() + (spans[i].data() - arena.data()));
        }
        ASSERT_TRUE(arena == want) << form->name << " " << describe(*z, t.c, t.missing, 0) << " shift=" << shift;
      }
    }
  }
}

// Parities that do not match the data (a corrupted stripe) leave the exact
// solvers without an exact answer: they must still stay inside the chunks,
// flush against unmapped pages, and write only the lost ones.
TEST(ExactRebuildTest, InconsistentParitiesStayInsideTheChunks) {
  struct Case {
    std::int64_t k, m, param, c;
    std::vector<std::int64_t> missing;
  };
  const Case cases[] = {
      {8, 4, 1, 2048, {0, 1, 2, 3}},   {8, 4, 2, 777, {1, 3, 5}}, {5, 4, 3, 1, {0, 1, 2}},       {5, 4, 1, 70, {2, 3}},
      {12, 5, 1, 64, {4, 5, 6, 7, 8}}, {6, 3, 40, 100, {0, 5}},   {13, 4, 2, 300, {0, 1, 2, 3}},
  };
  std::mt19937_64 rng(77);
  for (const KernelSet* form : testing::UsableForms()) {
    const testing::ForcedForm forced(*form);
    for (const Case& t : cases) {
      vorerero::Result<Coder> z = NewCoderFromParam(t.k, t.m, t.k * t.c, t.param);
      ASSERT_TRUE(z) << z.error().Message();
      for (const bool atEnd : {true, false}) {
        testing::FencedChunks fenced(z->ChunkSizes(), atEnd);
        ASSERT_TRUE(fenced.ok());
        std::vector<std::span<char>>& spans = fenced.spans;
        for (std::span<char> s : spans) std::generate(s.begin(), s.end(), [&] { return static_cast<char>(rng()); });
        Stripe before;
        for (std::span<char> s : spans) before.emplace_back(s.begin(), s.end());
        ASSERT_FALSE(z->Reconstruct(spans, t.missing)) << form->name;
        for (std::int64_t i = 0; i < t.k + t.m; ++i) {
          if (std::find(t.missing.begin(), t.missing.end(), i) != t.missing.end()) continue;
          ASSERT_TRUE(std::equal(spans[i].begin(), spans[i].end(), before[i].begin()))
              << form->name << " " << describe(*z, t.c, t.missing, 0) << " chunk " << i;
        }
      }
    }
  }
}

// Threads rebuilding equally spaced losses at once, each at chunk sizes on
// both sides of the end of the working room: the room is per thread.
TEST(ExactRebuildTest, ThreadsRebuildEquallySpacedLossesAtOnce) {
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back([&failures, w] {
        for (int round = 0; round < 12; ++round) {
          const std::int64_t c = (round + w) % 3 == 0 ? 16379 : 1000 + 997 * ((round * 7 + w) % 13);
          vorerero::Result<Coder> z = NewCoderFromParam(8, 4, 8 * c, 1 + w);
          if (!z) {
            ++failures[w];
            continue;
          }
          const Stripes st(*z, 100 * w + round);
          const std::vector<std::int64_t> missing =
              round % 2 ? std::vector<std::int64_t>{0, 1, 2, 3} : std::vector<std::int64_t>{1, 3, 5};
          if (!st.rebuild(missing, 0).empty()) ++failures[w];
        }
      });
    }
  }
  for (int w = 0; w < kThreads; ++w) EXPECT_EQ(failures[w], 0) << "thread " << w;
}

}  // namespace
}  // namespace kolvi
