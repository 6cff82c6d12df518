/*
 * Checks that Encode writes the expected parity bytes and that a refused chunk list leaves the
 * buffers alone. Expected values come from hand-computed bytes, a reference built from the data, a
 * second coder form, or a second run on a copy. Tests build a coder, fill buffers that own the
 * bytes, then take spans over them for Encode. The spans must be taken after the buffers are
 * final, since replacing or growing a vector can leave a span pointing at freed memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/testing/reference.h"

namespace kolvi {
namespace {

using testing::DataOf;
using testing::FromHex;
using testing::RandomStripe;
using testing::ReferenceParity;

// The payload counts all k data chunks together, so a test wanting chunk size c passes k·c: k = 3
// and payload 12 give chunks of 4 bytes.
Coder mustFromParam(std::int64_t k, std::int64_t m, std::int64_t payload, std::int64_t param) {
  vorerero::Result<Coder> z = NewCoderFromParam(k, m, payload, param);
  EXPECT_TRUE(z.has_value()) << (z ? "" : z.error().Message());
  return *std::move(z);
}

// The geometry of the worked example: k = 3, c = 4, angles +1, -1, 0.
std::vector<std::vector<char>> workedExample(const Coder& z) {
  std::vector<std::vector<char>> chunks = z.NewChunks();
  chunks[0] = FromHex("01 02 03 04");
  chunks[1] = FromHex("10 20 30 40");
  chunks[2] = FromHex("A0 B0 C0 D0");
  return chunks;
}

TEST(EncodeTest, WorkedExample) {
  const Coder z = mustFromParam(3, 3, 12, 1);
  std::vector<std::vector<char>> chunks = workedExample(z);
  auto spans = ChunkSpans(chunks);
  ASSERT_FALSE(z.Encode(spans));
  // Angle +1 puts chunk j at offset j, so the parity is 4 + 2·1 = 6 bytes long. Byte 2 is 03 ^ 20
  // ^ A0 = 83, and the last byte is D0 alone.
  EXPECT_EQ(chunks[3], FromHex("01 12 83 84 80 D0"));
  // Angle -1 reverses the offsets to 2-j, so chunk 2 starts at 0 and chunk 0 at 2. Byte 2 is C0 ^
  // 20 ^ 01 = E1.
  EXPECT_EQ(chunks[4], FromHex("A0 A0 E1 E2 43 04"));
  // With angle 0 nothing is shifted, so the parity keeps the data size: 01 ^ 10 ^ A0 = B1.
  EXPECT_EQ(chunks[5], FromHex("B1 92 F3 94"));
}

// Every parity equals the byte-by-byte definition, over both coders, every
// angle sign, blocks of 4 KiB and wider, a zero-size block body, and angles
// wider than the chunk.
TEST(EncodeTest, MatchesDefinitionForEveryCoderShape) {
  struct Case {
    std::int64_t k, m, c, param;
  };
  const std::vector<Case> cases = {
      {3, 3, 1000, 75},    {5, 4, 16384, 300},  {5, 3, 16385, 512},  {2, 2, 20480, 512},
      {12, 3, 40000, 512}, {34, 2, 16385, 256}, {34, 2, 16385, 512}, {3, 2, 10, 512},
      {1, 3, 20000, 0},    {7, 1, 20000, 0},    {4, 7, 70000, 37},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    const Coder z = mustFromParam(c.k, c.m, c.k * c.c, c.param);
    std::vector<std::vector<char>> chunks = RandomStripe(z, rng);
    auto spans = ChunkSpans(chunks);
    ASSERT_FALSE(z.Encode(spans));
    const auto data = DataOf(z, chunks);
    for (std::int64_t i = 0; i < c.m; ++i) {
      // Vector equality covers the length too, so a parity of the wrong size fails here as well.
      EXPECT_EQ(chunks[c.k + i], ReferenceParity(data, z.angles()[i]))
          << "k=" << c.k << " m=" << c.m << " c=" << c.c << " param=" << c.param << " parity " << i;
    }
  }
}

TEST(EncodeTest, BlockCoderEqualsForcedLinearCoder) {
  std::mt19937_64 rng(8);
  for (std::int64_t c : {16385, 20480, 65536 + 77}) {
    const Coder z = mustFromParam(6, 3, 6 * c, 512);  // angles +512, -512, 0
    std::vector<std::vector<char>> chunks = RandomStripe(z, rng);
    auto spans = ChunkSpans(chunks);
    for (std::int64_t i = 0; i < 3; ++i) {
      // std::get throws if the variant holds another coder, so the sizes must stay above 16 KiB
      // and above the largest diff, 5·512 = 2560.
      const auto& block = std::get<detail::BlockCoder>(z.singleCoders()[i]);
      block.encode(spans);
      const std::vector<char> byBlocks = chunks[6 + i];
      // Clearing the parity keeps the block result from passing as the linear one. The fill does
      // not reallocate, so the spans stay valid.
      std::fill(chunks[6 + i].begin(), chunks[6 + i].end(), 0);
      detail::LinearCoder{.count = 6, .index = 6 + i, .angle = block.angle, .size = c, .diff = block.diff}.encode(
          spans);
      EXPECT_EQ(chunks[6 + i], byBlocks) << "c=" << c << " angle=" << block.angle;
    }
  }
}

TEST(EncodeTest, CopiesForOneDataChunkAndXorForOneParity) {
  std::mt19937_64 rng(9);
  const Coder copies = mustFromParam(1, 3, 999, 0);
  std::vector<std::vector<char>> a = RandomStripe(copies, rng);
  auto aSpans = ChunkSpans(a);
  ASSERT_FALSE(copies.Encode(aSpans));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(a[i], a[0]);

  const Coder xors = mustFromParam(4, 1, std::int64_t{4} * 999, 0);
  std::vector<std::vector<char>> b = RandomStripe(xors, rng);
  auto bSpans = ChunkSpans(b);
  ASSERT_FALSE(xors.Encode(bSpans));
  for (std::size_t x = 0; x < 999; ++x) ASSERT_EQ(b[4][x], static_cast<char>(b[0][x] ^ b[1][x] ^ b[2][x] ^ b[3][x]));
}

TEST(EncodeTest, OldParityBytesDoNotMatterAndRepeatsAgree) {
  std::mt19937_64 rng(10);
  // One size lies below the 16 KiB limit of the linear coder and one above it.
  for (std::int64_t c : {1000, 30000}) {
    const Coder z = mustFromParam(5, 4, 5 * c, 100);
    std::vector<std::vector<char>> clean = RandomStripe(z, rng);
    std::vector<std::vector<char>> dirty = clean;
    for (std::int64_t i = 5; i < 9; ++i) testing::FillRandom(dirty[i], rng);
    auto cleanSpans = ChunkSpans(clean);
    auto dirtySpans = ChunkSpans(dirty);
    ASSERT_FALSE(z.Encode(cleanSpans));
    ASSERT_FALSE(z.Encode(dirtySpans));
    EXPECT_EQ(dirty, clean);
    // This run starts from finished parity, so any byte XORed into old contents instead of
    // overwritten would show.
    ASSERT_FALSE(z.Encode(dirtySpans));
    EXPECT_EQ(dirty, clean);
  }
}

TEST(EncodeTest, RefusesBadChunkListsWithoutWriting) {
  const Coder z = mustFromParam(3, 3, 3000, 75);  // sizes 1000 x3, 1150, 1150, 1000
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<char>>&, std::vector<std::span<char>>&)> mutate;
  };
  const std::vector<Case> cases = {
      {"ListTooShort", [](auto&, auto& s) { s.pop_back(); }},
      {"ListTooLong", [](auto&, auto& s) { s.push_back(s.back()); }},
      {"DataAbsent", [](auto&, auto& s) { s[1] = {}; }},
      {"ParityAbsent", [](auto&, auto& s) { s[4] = {}; }},
      {"DataShort", [](auto&, auto& s) { s[2] = s[2].first(999); }},
      {"DataLong",
       [](auto& b, auto& s) {
         // Growing the vector may move its bytes, so the span is taken again.
         b[0].push_back(0);
         s[0] = b[0];
       }},
      {"ParityShort", [](auto&, auto& s) { s[3] = s[3].first(1149); }},
      {"ParityLong",
       [](auto& b, auto& s) {
         b[5].push_back(0);
         s[5] = b[5];
       }},
  };
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    std::vector<std::vector<char>> chunks = RandomStripe(z, rng);
    // A known fill in the parity makes any write before the refusal visible.
    for (std::int64_t i = 3; i < 6; ++i) std::fill(chunks[i].begin(), chunks[i].end(), 0x5A);
    std::vector<std::span<char>> spans = ChunkSpans(chunks);
    c.mutate(chunks, spans);
    // The snapshot follows the mutation because two cases lengthen a buffer.
    const std::vector<std::vector<char>> before = chunks;
    EXPECT_EQ(z.Encode(spans), ErrInvalidChunks) << c.name;
    EXPECT_EQ(chunks, before) << c.name;
  }
}

TEST(EncodeTest, CoderRebuiltFromItsNumbersWritesTheSameParity) {
  std::mt19937_64 rng(12);
  const vorerero::Result<Coder> a = NewCoder(8, 4, 1 << 20, Profile::kBalanced);
  ASSERT_TRUE(a);
  const Coder b = mustFromParam(a->K(), a->M(), a->PayloadSize(), a->Parameter());
  std::vector<std::vector<char>> x = RandomStripe(*a, rng);
  std::vector<std::vector<char>> y = x;
  auto xs = ChunkSpans(x);
  auto ys = ChunkSpans(y);
  ASSERT_FALSE(a->Encode(xs));
  // Encode also checks sizes, so this succeeds only if the rebuilt coder derives the same chunk
  // sizes as the first.
  ASSERT_FALSE(b.Encode(ys));
  EXPECT_EQ(x, y);
}

}  // namespace
}  // namespace kolvi
