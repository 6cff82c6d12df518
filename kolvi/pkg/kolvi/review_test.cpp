// The kernels and the coder at the edges of mapped memory, under every
// vector form the machine runs: each buffer ends just before (or starts just
// after) an inaccessible page, so a load or store one byte outside a range
// faults instead of passing unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/multi_decode.h"
#include "kolvi/pkg/kolvi/testing/fenced_buffer.h"
#include "kolvi/pkg/kolvi/testing/forms.h"
#include "kolvi/pkg/kolvi/testing/reference.h"
#include "kolvi/pkg/memops/cpu_features.h"
#include "kolvi/pkg/memops/kernels.h"
#include "kolvi/pkg/memops/memops.h"

namespace kolvi {
namespace {

// Heap allocations of this thread while counting is on (see operator new
// below).
thread_local bool countingAllocations = false;
thread_local std::int64_t allocations = 0;

using memops::detail::KernelSet;

using testing::FencedBuffer;

void fill(std::span<char> s, std::mt19937_64& rng) {
  for (char& c : s) c = static_cast<char>(rng());
}

// Every kernel of every form, on ranges that end at (or start at) an
// inaccessible page, for destination and sources alike.
TEST(FencedKernelTest, NoKernelTouchesABytePastItsRange) {
  std::mt19937_64 rng(5);
  std::vector<std::int64_t> counts;
  for (std::int64_t n = 0; n <= 4 * 64 + 2; ++n) counts.push_back(n);
  for (std::int64_t n : {511, 1000, 4096 + 17}) counts.push_back(n);
  for (const KernelSet* form : testing::UsableForms()) {
    const KernelSet& set = *form;
    for (const bool atEnd : {true, false}) {
      for (const std::int64_t n : counts) {
        FencedBuffer dst(n, atEnd), src0(n, atEnd), src1(n, !atEnd), src2(n, atEnd);
        ASSERT_TRUE(dst.ok() && src0.ok() && src1.ok() && src2.ok());
        fill(src0.span(), rng);
        fill(src1.span(), rng);
        fill(src2.span(), rng);
        fill(dst.span(), rng);
        const std::vector<char> before(dst.span().begin(), dst.span().end());
        const char* sources[] = {src0.span().data(), src1.span().data(), src2.span().data()};
        const std::string where = std::string(set.name) + " n=" + std::to_string(n) + (atEnd ? " end" : " start");

        std::vector<char> want(n), got(n);
        set.copy(dst.span().data(), src0.span().data(), n);
        ASSERT_TRUE(std::equal(dst.span().begin(), dst.span().end(), src0.span().begin())) << "copy " << where;

        std::copy(before.begin(), before.end(), dst.span().begin());
        set.xorInto(dst.span().data(), src1.span().data(), n);
        for (std::int64_t i = 0; i < n; ++i) want[i] = static_cast<char>(before[i] ^ src1.span()[i]);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.span().begin())) << "xor " << where;

        set.xorSources(dst.span().data(), sources, 3, n);
        for (std::int64_t i = 0; i < n; ++i) {
          want[i] = static_cast<char>(src0.span()[i] ^ src1.span()[i] ^ src2.span()[i]);
        }
        ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.span().begin())) << "sources " << where;

        std::copy(before.begin(), before.end(), dst.span().begin());
        set.xorSourcesInto(dst.span().data(), sources, 3, n);
        for (std::int64_t i = 0; i < n; ++i) want[i] = static_cast<char>(want[i] ^ before[i]);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), dst.span().begin())) << "sources into " << where;

        set.clear(dst.span().data(), n);
        ASSERT_TRUE(std::all_of(dst.span().begin(), dst.span().end(), [](char c) { return c == 0; }))
            << "clear " << where;
      }
    }
  }
}

struct FencedCase {
  const char* name;
  std::int64_t k, m, c, param;
  std::vector<std::vector<std::int64_t>> losses;  // each a missing list
};

class FencedCoderTest : public ::testing::TestWithParam<FencedCase> {};

// Encode and rebuild with every chunk flush against an inaccessible page,
// under each form, against the parity definition.
TEST_P(FencedCoderTest, EncodeAndRebuildUnderEveryForm) {
  const FencedCase& t = GetParam();
  vorerero::Result<Coder> z = NewCoderFromParam(t.k, t.m, t.k * t.c, t.param);
  ASSERT_TRUE(z) << z.error().Message();
  std::mt19937_64 rng(17);
  for (const KernelSet* form : testing::UsableForms()) {
    const testing::ForcedForm forced(*form);
    for (const bool atEnd : {true, false}) {
      testing::FencedChunks fenced(z->ChunkSizes(), atEnd);
      ASSERT_TRUE(fenced.ok());
      std::vector<std::span<char>>& spans = fenced.spans;
      for (std::span<char> s : spans) fill(s, rng);
      const std::string where = std::string(form->name) + (atEnd ? " end" : " start");
      ASSERT_FALSE(z->Encode(spans)) << where;
      std::vector<std::vector<char>> data, want;
      for (std::int64_t j = 0; j < t.k; ++j) data.emplace_back(spans[j].begin(), spans[j].end());
      for (std::int64_t i = 0; i < t.m; ++i) {
        ASSERT_EQ(std::vector<char>(spans[t.k + i].begin(), spans[t.k + i].end()),
                  testing::ReferenceParity(data, z->angles()[i]))
            << where << " parity " << i;
      }
      for (std::span<char> s : spans) want.emplace_back(s.begin(), s.end());
      for (const std::vector<std::int64_t>& missing : t.losses) {
        for (std::int64_t i : missing) fill(spans[i], rng);
        ASSERT_FALSE(z->Reconstruct(spans, missing)) << where;
        for (std::int64_t i = 0; i < t.k + t.m; ++i) {
          ASSERT_TRUE(std::equal(spans[i].begin(), spans[i].end(), want[i].begin(), want[i].end()))
              << where << " chunk " << i;
        }
      }
    }
  }
}

// Chunks of one byte to block-coded ones; odd sizes; single, spread,
// contiguous and parity losses; angles wider than the chunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, FencedCoderTest,
    ::testing::Values(
        FencedCase{"OneByte", 3, 3, 1, 1, {{0}, {0, 1, 2}, {3, 5}}},
        FencedCase{"Tiny", 4, 4, 13, 2, {{3}, {0, 1, 2, 3}, {1, 3, 4, 6}}},
        FencedCase{"WideAngles", 3, 4, 10, 512, {{1}, {0, 2}, {0, 1, 2, 5}}},
        FencedCase{"Odd", 5, 3, 997, 11, {{4}, {0, 1, 2}, {1, 3, 5}}},
        FencedCase{"Tier", 8, 4, 2048, 10, {{0}, {0, 1, 2, 3}, {0, 2, 4, 6}, {8, 9, 10, 11}}},
        FencedCase{"BlockCoded", 4, 3, 16385, 101, {{2}, {0, 1, 3}, {1, 5, 6}}},
        FencedCase{"ManySource", 6, 4, 20011, 257, {{5}, {0, 1, 2, 3}, {1, 4, 6, 9}}},
        // More terms per pass than the passes keep in fixed room.
        FencedCase{"ManyChunks", 40, 6, 3001, 3, {{39}, {0, 1, 2, 3, 4, 5}, {0, 7, 14, 21, 28, 39}, {3, 40, 45}}},
        FencedCase{"ManyChunksBlockCoded", 40, 6, 17003, 5, {{0}, {34, 35, 36, 37, 38, 39}, {1, 9, 17, 25, 33, 44}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One coder shared by several threads, each encoding and rebuilding its own
// stripes at once: nothing of a call may live in the coder.
TEST(SharedCoderTest, ThreadsEncodeAndRebuildTheirOwnStripesAtOnce) {
  for (const auto& [k, m, c] : {std::tuple{8, 4, 2048}, std::tuple{12, 4, 20000}, std::tuple{13, 4, 3000}}) {
    vorerero::Result<Coder> z = NewCoderFromParam(k, m, std::int64_t{k} * c, 9);
    ASSERT_TRUE(z) << z.error().Message();
    constexpr int kThreads = 4;
    std::vector<int> failures(kThreads, 0);
    {
      std::vector<std::jthread> threads;
      for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([&, w] {
          std::mt19937_64 rng(100 + w);
          for (int round = 0; round < 30; ++round) {
            std::vector<std::vector<char>> chunks = testing::RandomStripe(*z, rng);
            std::vector<std::span<char>> spans = ChunkSpans(chunks);
            if (z->Encode(spans)) ++failures[w];
            const std::vector<std::vector<char>> want = chunks;
            // Contiguous, spread and mixed data and parity losses in turn.
            std::vector<std::int64_t> missing;
            for (std::int64_t i = 0; i < m; ++i) missing.push_back(round % 3 == 0 ? i : i * k / m + round % 2);
            if (round % 3 == 2) missing.back() = k + m - 1;
            for (std::int64_t i : missing) testing::FillRandom(chunks[i], rng);
            if (z->Reconstruct(spans, missing) || chunks != want) ++failures[w];
          }
        });
      }
    }
    for (int w = 0; w < kThreads; ++w) EXPECT_EQ(failures[w], 0) << "k=" << k << " thread " << w;
  }
}

// The decoder of geometries with k and m up to 12 works in fixed arrays: a
// rebuild of several chunks takes nothing from the heap, at chunks below and
// above the block-coder size and past the working room of the divided
// differences; pairs (the recurrence), equally spaced and spread losses.
TEST(StaticDecoderTest, RebuildsWithoutAllocating) {
  struct Case {
    std::int64_t k, m, c;
    std::vector<std::int64_t> lost;
  };
  const Case cases[] = {
      {8, 4, 2048, {0, 1, 2, 3}},
      {8, 4, 20000, {0, 1, 2, 3}},
      {8, 4, 2048, {2, 5}},
      {8, 4, 20000, {0, 7}},
      {8, 4, 3000, {1, 3, 5}},
      {8, 4, 3000, {0, 3, 4, 7}},
      {12, 12, 500, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {12, 12, 64, {0, 11}},
  };
  for (const Case& t : cases) {
    vorerero::Result<Coder> z = NewCoderFromParam(t.k, t.m, t.k * t.c, 10);
    ASSERT_TRUE(z) << z.error().Message();
    ASSERT_EQ(z->multiDecode(), &detail::staticMultiDecode);
    std::mt19937_64 rng(3);
    std::vector<std::vector<char>> chunks = testing::RandomStripe(*z, rng);
    std::vector<std::span<char>> spans = ChunkSpans(chunks);
    ASSERT_FALSE(z->Encode(spans));
    const std::vector<std::vector<char>> want = chunks;
    for (std::int64_t i : t.lost) fill(spans[i], rng);

    allocations = 0;
    countingAllocations = true;
    const vorerero::Error err = detail::staticMultiDecode(t.k, t.m, z->angles(), spans, t.lost, {});
    countingAllocations = false;
    ASSERT_FALSE(err);
    EXPECT_EQ(chunks, want) << "k=" << t.k << " c=" << t.c << " lost " << t.lost.size();
    EXPECT_EQ(allocations, 0) << "k=" << t.k << " c=" << t.c << " lost " << t.lost.size();
  }
}

}  // namespace
}  // namespace kolvi

// Counts the allocations of the thread that asked for it; otherwise the
// ordinary allocator. Replaced with its operator delete, so that a sanitiser's
// allocator sees malloc and free paired; kept out of line, where g++ would
// otherwise take the free() of an inlined delete for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (kolvi::countingAllocations) ++kolvi::allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
