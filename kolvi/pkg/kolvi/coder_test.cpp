/*
 * Pins down the geometry that both constructors produce, the input they refuse and the exact error
 * texts. Tables of worked cases cover steps, angles, chunk sizes and block layouts, and a
 * bisection finds the largest payload NewCoder takes for given counts. That payload then drives a
 * full round trip in which one coder encodes and a second, made from the first one's stored
 * numbers, rebuilds two lost chunks. Chunk contents come from a seeded pattern that can be
 * recomputed at any position, so no second copy of a large stripe is held.
 */
#include "kolvi/pkg/kolvi/coder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

namespace kolvi {
namespace {

using Sizes = std::vector<std::int64_t>;

// Repeats the chunk limit of coder.cpp, which sits in an unnamed namespace there and cannot be
// reached from here; the two must change together.
constexpr std::int64_t kMaxChunk = std::numeric_limits<std::int32_t>::max();

// std::span has no operator==, so views are copied into vectors before EXPECT_EQ compares and
// prints them.
Sizes toVector(std::span<const std::int64_t> s) { return {s.begin(), s.end()}; }

// For arguments that NewCoder accepts. The check is an EXPECT because ASSERT macros return without
// a value and so do not compile in a function that returns a Coder; the dereference after it
// therefore runs even when the check has failed.
Coder mustNew(std::int64_t k, std::int64_t m, std::int64_t payload, Profile p) {
  vorerero::Result<Coder> z = NewCoder(k, m, payload, p);
  EXPECT_TRUE(z.has_value()) << (z ? "" : z.error().Message());
  return *std::move(z);
}

// One worked geometry: the inputs, then the step, angles and sizes they must give. Sizes lists the
// k data chunks first and then each parity at c + (k-1)·|angle|, so 3+3 with c = 1,000 and step 75
// ends in 1,150, 1,150, 1,000.
struct GeometryCase {
  const char* name;
  std::int64_t k, m, payload;
  Profile profile;
  std::int64_t step;
  Sizes angles;
  Sizes sizes;
};

class NewCoderGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// Angles and sizes are compared as whole lists, so a change in the order of the parities fails
// here even if the set of angles stays the same.
TEST_P(NewCoderGeometryTest, StepAnglesAndChunkSizes) {
  const GeometryCase& g = GetParam();
  const Coder z = mustNew(g.k, g.m, g.payload, g.profile);
  EXPECT_EQ(z.K(), g.k);
  EXPECT_EQ(z.M(), g.m);
  EXPECT_EQ(z.PayloadSize(), g.payload);
  EXPECT_EQ(z.Parameter(), g.step);
  EXPECT_EQ(toVector(z.angles()), g.angles);
  EXPECT_EQ(toVector(z.ChunkSizes()), g.sizes);
}

// The lambda turns each case's name into the test's name, which GoogleTest requires to be unique
// within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, NewCoderGeometryTest,
    ::testing::Values(
        // c = 65,536, x = 9,831, s = 3,277 clamped to 512.
        GeometryCase{"k4m2Balanced",
                     4,
                     2,
                     262144,
                     Profile::kBalanced,
                     512,
                     {512, -512},
                     {65536, 65536, 65536, 65536, 67072, 67072}},
        GeometryCase{
            "k3m3Balanced", 3, 3, 3000, Profile::kBalanced, 75, {75, -75, 0}, {1000, 1000, 1000, 1150, 1150, 1000}},
        GeometryCase{"k4m5Basic",
                     4,
                     5,
                     8192,
                     Profile::kBasic,
                     5,
                     {10, -10, 5, -5, 0},
                     {2048, 2048, 2048, 2048, 2078, 2078, 2063, 2063, 2048}},
        GeometryCase{"k6m3Efficiency",
                     6,
                     3,
                     147456,
                     Profile::kEfficiency,
                     491,
                     {491, -491, 0},
                     {24576, 24576, 24576, 24576, 24576, 24576, 27031, 27031, 24576}},
        // x = 1, the step 0 becomes 1, and c = 10 just meets 2·h·s.
        GeometryCase{"k10m10StepRaisedToOne",
                     10,
                     10,
                     100,
                     Profile::kBasic,
                     1,
                     {5, -5, 4, -4, 3, -3, 2, -2, 1, -1},
                     {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 55, 55, 46, 46, 37, 37, 28, 28, 19, 19}},
        GeometryCase{"k1CopiesHaveStepZero", 1, 3, 50, Profile::kPerformance, 0, {0, 0, 0}, {50, 50, 50, 50}},
        GeometryCase{"m1XorHasStepZero", 5, 1, 50, Profile::kPerformance, 0, {0}, {10, 10, 10, 10, 10, 10}},
        GeometryCase{"PayloadRoundsUp", 3, 2, 10, Profile::kBasic, 1, {1, -1}, {4, 4, 4, 6, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

// In the 4+2 stripe c is 65,536, a multiple of the 4,096-byte block. The remainder is 0, so the
// overflow is exactly one block and the other fifteen make up size = 61,440. The diff of 3·512 =
// 1,536 is below the minimum block and does not enlarge it.
TEST(NewCoderTest, PicksBlockCodersAboveSixteenKiB) {
  const Coder z = mustNew(4, 2, 262144, Profile::kBalanced);
  for (const detail::SingleCoder& sc : z.singleCoders()) {
    const auto* b = std::get_if<detail::BlockCoder>(&sc);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->block, 4096);
    EXPECT_EQ(b->overflow, 4096);
    EXPECT_EQ(b->size, 61440);
    EXPECT_EQ(b->diff, 1536);
  }
  // The parity of angle 0 also gets a block coder, with diff 0.
  const Coder z6 = mustNew(6, 3, 147456, Profile::kEfficiency);
  const auto* zero = std::get_if<detail::BlockCoder>(&z6.singleCoders()[2]);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->diff, 0);
  EXPECT_EQ(zero->block, 4096);

  // Here c is 1,000, far below the limit, so even the parities with a nonzero angle are linear.
  const Coder small = mustNew(3, 3, 3000, Profile::kBalanced);
  for (const detail::SingleCoder& sc : small.singleCoders()) {
    EXPECT_TRUE(std::holds_alternative<detail::LinearCoder>(sc));
  }
}

// The limit itself still counts as linear: 16,384 bytes stay linear and one byte more switches.
// With k = 2 the diff is a single step, at most 512, so only the chunk size can decide the
// outcome.
TEST(NewCoderTest, LinearUpToSixteenKiBThenBlock) {
  const Coder at = mustNew(2, 2, std::int64_t{2} * 16384, Profile::kBalanced);
  const Coder above = mustNew(2, 2, std::int64_t{2} * 16385, Profile::kBalanced);
  for (const detail::SingleCoder& sc : at.singleCoders()) EXPECT_TRUE(std::holds_alternative<detail::LinearCoder>(sc));
  for (const detail::SingleCoder& sc : above.singleCoders())
    EXPECT_TRUE(std::holds_alternative<detail::BlockCoder>(sc));
}

TEST(NewCoderTest, BlockGeometry) {
  struct Case {
    std::int64_t k, m, c, param;
    std::int64_t block, size, overflow;
  };
  const std::vector<Case> cases = {
      {2, 2, 16385, 512, 4096, 12288, 4097},  // three blocks and a longer last one
      {2, 2, 20480, 512, 4096, 16384, 4096},
      {12, 3, 40000, 512, 5632, 33792, 6208},  // diff 11·512 above 4,096 is the block
      {34, 2, 16385, 256, 8448, 0, 16385},     // c below 2·block: everything in the overflow
  };
  for (const Case& c : cases) {
    // The step is given directly because NewCoder would choose its own from a profile. A payload
    // of k·c makes the chunk size exactly c, with no rounding.
    const vorerero::Result<Coder> z = NewCoderFromParam(c.k, c.m, c.k * c.c, c.param);
    ASSERT_TRUE(z) << z.error().Message();
    // The first parity has the angle +h·s and thus the largest diff, the one that can push the
    // block above 4,096. For 12+3 and c = 40,000 the remainder is 40,000 mod 5,632 = 576, which
    // gives overflow 6,208.
    const auto* b = std::get_if<detail::BlockCoder>(&z->singleCoders()[0]);
    ASSERT_NE(b, nullptr) << c.c;
    EXPECT_EQ(b->block, c.block) << c.c;
    EXPECT_EQ(b->size, c.size) << c.c;
    EXPECT_EQ(b->overflow, c.overflow) << c.c;
  }
}

TEST(NewCoderTest, ParityWhoseDiffReachesChunkSizeIsLinear) {
  // diff = 33·512 = 16,896 >= c = 16,385.
  const vorerero::Result<Coder> z = NewCoderFromParam(34, 2, std::int64_t{34} * 16385, 512);
  ASSERT_TRUE(z) << z.error().Message();
  // Both parities are linear because 512 and -512 have the same absolute value and hence the same
  // diff.
  for (const detail::SingleCoder& sc : z->singleCoders()) EXPECT_TRUE(std::holds_alternative<detail::LinearCoder>(sc));
}

// One count above twelve is enough to leave the static decoder, so 13+2 and 2+13 are both tried,
// while 12+12 still uses it.
TEST(NewCoderTest, StaticDecoderUpToTwelve) {
  EXPECT_EQ(mustNew(12, 12, std::int64_t{12} * 1000, Profile::kBasic).multiDecode(), &detail::staticMultiDecode);
  EXPECT_EQ(mustNew(13, 2, std::int64_t{13} * 1000, Profile::kBasic).multiDecode(), &detail::dynamicMultiDecode);
  EXPECT_EQ(mustNew(2, 13, std::int64_t{2} * 1000, Profile::kBasic).multiDecode(), &detail::dynamicMultiDecode);
}

TEST(NewCoderTest, PayloadBounds) {
  // The largest payloads pass the payload check; their stripes are then too
  // large to be read back, so NewCoder refuses them as NewCoderFromParam does.
  EXPECT_EQ(NewCoder(1, 2, kMaxChunk, Profile::kBasic).error().Message(),
            "kolvi: stripe too large, k+m=1+2, payloadSize=2147483647, param=0");
  // The message names param=512, which shows that the step was computed and clamped before the
  // stripe was measured.
  EXPECT_EQ(NewCoder(3, 2, 3 * kMaxChunk, Profile::kBasic).error().Message(),
            "kolvi: stripe too large, k+m=3+2, payloadSize=6442450941, param=512");
  // One byte more would need a chunk of 2^31 bytes, so the payload check answers first and the
  // stripe limit is never reached.
  EXPECT_EQ(NewCoder(3, 2, 3 * kMaxChunk + 1, Profile::kBasic).error().Message(),
            "kolvi: invalid payload size, payloadSize=6442450942");
}

// The largest payload NewCoder accepts for k+m (acceptance only grows the
// stripe, so it is monotonic in the payload).
std::int64_t largestAccepted(std::int64_t k, std::int64_t m, Profile p) {
  // The lower bound gives data chunks of 65,536 bytes. The upper bound is the largest payload that
  // passes the payload check, and its stripe is above the limit for any k and m.
  std::int64_t lo = k << 16, hi = k * kMaxChunk;  // lo accepted, hi refused
  EXPECT_TRUE(NewCoder(k, m, lo, p));
  // Halves the gap while lo stays accepted and hi refused, so at the end hi is lo + 1 and lo is
  // the exact border. For k = 4 the gap is about 2^33, some 33 rounds, and no chunk buffers are
  // allocated in them.
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (NewCoder(k, m, mid, p) ? lo : hi) = mid;
  }
  return lo;
}

TEST(NewCoderTest, RefusesExactlyTheStripesThatCannotBeReadBack) {
  struct Case {
    std::int64_t k, m;
    Profile profile;
  };
  // Includes 1+3 and 5+1, where the step is 0 and the parities are no longer than the data chunks,
  // besides geometries whose angles lengthen them.
  const std::vector<Case> cases = {{4, 2, Profile::kBalanced}, {8, 4, Profile::kBasic}, {12, 4, Profile::kPerformance},
                                   {1, 3, Profile::kBasic},    {5, 1, Profile::kBasic}, {10, 10, Profile::kEfficiency}};
  for (const Case& c : cases) {
    const std::int64_t largest = largestAccepted(c.k, c.m, c.profile);
    const Coder z = mustNew(c.k, c.m, largest, c.profile);
    const std::span<const std::int64_t> sizes = z.ChunkSizes();
    // Adds up the real chunk sizes instead of repeating the constructor's formula, so the two are
    // checked against each other. The 64-bit start value makes the sum 64-bit as well, and a
    // stripe of exactly the limit is allowed.
    EXPECT_LE(std::reduce(sizes.begin(), sizes.end(), std::int64_t{0}), kMaxStoredStripeBytes);
    EXPECT_TRUE(NewCoderFromParam(c.k, c.m, largest, z.Parameter())) << c.k << "+" << c.m;
    // At these sizes one more byte leaves the step unchanged, so the expected text can take it
    // from z, the coder of the accepted payload.
    const vorerero::Result<Coder> next = NewCoder(c.k, c.m, largest + 1, c.profile);
    ASSERT_FALSE(next) << c.k << "+" << c.m;
    EXPECT_EQ(next.error().Message(), fmt::format("kolvi: stripe too large, k+m={}+{}, payloadSize={}, param={}", c.k,
                                                  c.m, largest + 1, z.Parameter()));
  }
}

// Pseudo-random bytes that can be checked again without keeping a copy.
std::uint64_t patternWord(std::uint64_t seed, std::uint64_t i) {
  // Word i depends on nothing but seed and i, and the unsigned arithmetic wraps by definition.
  // Without the multiplier on seed, word i of seed 2 would equal word i + 1 of seed 1, and
  // neighbouring chunks would hold shifted copies of each other.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + i;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

char patternByte(std::uint64_t seed, std::size_t x) {
  // Takes the lowest byte of a word first: x = 10 is byte 2 of word 1, so that word is shifted
  // right by 16 bits.
  return static_cast<char>(patternWord(seed, x / 8) >> (8 * (x % 8)));
}

void fillPattern(std::span<char> buf, std::uint64_t seed) {
  std::size_t x = 0;
  for (; x + 8 <= buf.size(); x += 8) {
    const std::uint64_t w = patternWord(seed, x / 8);
    // memcpy has no alignment requirement, so the buffer may start at any address.
    std::memcpy(buf.data() + x, &w, 8);
  }
  // Fills the last 0 to 7 bytes; a buffer of 1,003 bytes gets 125 whole words and 3 single bytes.
  for (; x < buf.size(); ++x) buf[x] = patternByte(seed, x);
}

// Must split the buffer into words and tail exactly as fillPattern does. It stops at the first
// difference and returns true for an empty buffer.
bool matchesPattern(std::span<const char> buf, std::uint64_t seed) {
  std::size_t x = 0;
  for (; x + 8 <= buf.size(); x += 8) {
    const std::uint64_t w = patternWord(seed, x / 8);
    if (std::memcmp(buf.data() + x, &w, 8) != 0) return false;
  }
  for (; x < buf.size(); ++x) {
    if (buf[x] != patternByte(seed, x)) return false;
  }
  return true;
}

// A stripe of the largest size NewCoder accepts (close to 1 GiB), written
// with it and rebuilt by the coder a reader makes from the stored numbers.
TEST(NewCoderTest, LargestStripeIsRebuiltFromItsStoredNumbers) {
  const std::int64_t k = 4, m = 2;
  // The stripe takes 6·c + 3·512·2 bytes, which stays within 2^30 up to c = 178,956,458, so the
  // payload found is 4·c = 715,825,832.
  const std::int64_t payload = largestAccepted(k, m, Profile::kBalanced);
  const Coder writer = mustNew(k, m, payload, Profile::kBalanced);
  std::vector<std::vector<char>> chunks = writer.NewChunks();
  std::vector<std::span<char>> spans = ChunkSpans(chunks);
  // Each data chunk gets its own seed, so a chunk rebuilt with a neighbour's contents would not
  // match. The parities stay zero until Encode writes them.
  for (std::int64_t j = 0; j < k; ++j) fillPattern(spans[j], j + 1);
  // An Error converts to true when it holds one, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(writer.Encode(spans));

  const vorerero::Result<Coder> reader =
      NewCoderFromParam(writer.K(), writer.M(), writer.PayloadSize(), writer.Parameter());
  ASSERT_TRUE(reader) << reader.error().Message();
  // The buffers keep their size, as Reconstruct demands, and only their contents are destroyed;
  // otherwise the old bytes could pass for rebuilt ones. Two losses are as many as the two
  // parities can cover. The spans still point at the same memory.
  for (std::int64_t j : {1, 2}) std::memset(chunks[j].data(), 0x5C, chunks[j].size());
  ASSERT_FALSE(reader->Reconstruct(spans, std::vector<std::int64_t>{1, 2}));
  // Chunks 0 and 3 were not lost and are checked too, which catches a rebuild that writes into a
  // surviving chunk.
  for (std::int64_t j = 0; j < k; ++j) EXPECT_TRUE(matchesPattern(spans[j], j + 1)) << "chunk " << j;
}

// Shared by both error suites: the fourth number is cast to a Profile for NewCoder and passed as
// the step to NewCoderFromParam. All numbers are 64-bit, so values such as 4294967295 arrive
// unshortened.
struct ErrorCase {
  const char* name;
  std::int64_t k, m, payload, profileOrParam;
  std::string message;
};

class NewCoderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The cast lets the table supply numbers the constructor refuses as a profile, such as 0 and 5.
TEST_P(NewCoderErrorTest, Message) {
  const ErrorCase& c = GetParam();
  const vorerero::Result<Coder> z = NewCoder(c.k, c.m, c.payload, static_cast<Profile>(c.profileOrParam));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Message(), c.message);
}

// Some cases fix the order of the checks. KCheckedFirst has every argument wrong and must still
// report k, and ProfileCheckedAlsoForK1 makes sure that a step of 0 does not hide a bad profile.
// PayloadTooSmall has c = 9, one below the 10 bytes that 10+10 needs.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewCoderErrorTest,
    ::testing::Values(ErrorCase{"KZero", 0, 2, 100, 1, "kolvi: invalid k, k=0"},
                      ErrorCase{"KAboveLimit", kMaxChunkCount + 1, 2, 1 << 20, 1, "kolvi: invalid k, k=1025"},
                      ErrorCase{"MNegative", 2, -1, 100, 1, "kolvi: invalid m, m=-1"},
                      ErrorCase{"KCheckedFirst", 0, 0, 0, 0, "kolvi: invalid k, k=0"},
                      ErrorCase{"PayloadZero", 2, 2, 0, 1, "kolvi: invalid payload size, payloadSize=0"},
                      ErrorCase{"ProfileZero", 2, 2, 100, 0, "kolvi: invalid profile"},
                      ErrorCase{"ProfileFive", 2, 2, 100, 5, "kolvi: invalid profile"},
                      ErrorCase{"ProfileCheckedAlsoForK1", 1, 2, 100, 5, "kolvi: invalid profile"},
                      ErrorCase{"PayloadTooSmall", 10, 10, 90, 1, "kolvi: payload size to small for k+m"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares with the error constants themselves, since a caller that wants to retry with a larger
// payload has to recognise ErrPayloadTooSmall without parsing text.
TEST(NewCoderTest, SentinelsAreReturnedByIdentity) {
  EXPECT_EQ(NewCoder(10, 10, 90, Profile::kBasic).error(), ErrPayloadTooSmall);
  EXPECT_EQ(NewCoder(1, 1, 90, static_cast<Profile>(0)).error(), ErrInvalidProfile);
}

class NewCoderFromParamErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Also covers a payload at the 64-bit maximum, which must be refused before anything is added to
// it, and a 1+1 stripe of 2^30 + 2 bytes, the smallest that exceeds the limit with those counts.
TEST_P(NewCoderFromParamErrorTest, Message) {
  const ErrorCase& c = GetParam();
  const vorerero::Result<Coder> z = NewCoderFromParam(c.k, c.m, c.payload, c.profileOrParam);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Message(), c.message);
}

// Stored numbers arrive from other nodes as 32- and 64-bit fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewCoderFromParamErrorTest,
    ::testing::Values(ErrorCase{"KZero", 0, 2, 100, 1, "kolvi: invalid k, k=0"},
                      ErrorCase{"KHostile", 4294967295, 2, 100, 1, "kolvi: invalid k, k=4294967295"},
                      ErrorCase{"MHostile", 2, 4294967295, 100, 1, "kolvi: invalid m, m=4294967295"},
                      ErrorCase{"PayloadZero", 2, 2, 0, 1, "kolvi: invalid payload size, payloadSize=0"},
                      ErrorCase{"PayloadAboveChunkLimit", 2, 2, 2 * kMaxChunk + 1, 1,
                                "kolvi: invalid payload size, payloadSize=4294967295"},
                      ErrorCase{"PayloadHostile", 2, 2, std::numeric_limits<std::int64_t>::max(), 1,
                                "kolvi: invalid payload size, payloadSize=9223372036854775807"},
                      ErrorCase{"ParamNegative", 2, 2, 100, -1, "kolvi: invalid parameter, param=-1"},
                      ErrorCase{"ParamAboveStepLimit", 2, 2, 100, 513, "kolvi: invalid parameter, param=513"},
                      ErrorCase{"ParamHostile", 2, 2, 100, 4294967295, "kolvi: invalid parameter, param=4294967295"},
                      ErrorCase{"ZeroStepNeedsKOrMOne", 2, 2, 100, 0, "kolvi: invalid k+m/parameter, k+m=2+2, param=0"},
                      ErrorCase{"KOneNeedsStepZero", 1, 3, 100, 5, "kolvi: invalid k+m/parameter, k+m=1+3, param=5"},
                      ErrorCase{"StripeAboveLimit", 4, 2, 4 * kMaxChunk, 512,
                                "kolvi: stripe too large, k+m=4+2, payloadSize=8589934588, param=512"},
                      ErrorCase{"StripeJustAboveLimit", 1, 1, (1 << 29) + 1, 0,
                                "kolvi: stripe too large, k+m=1+1, payloadSize=536870913, param=0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: 1+1 chunks of 2^29 bytes add up to exactly 2^30 and are accepted.
TEST(NewCoderFromParamTest, AcceptsWhatNoConformingWriterWouldRefuse) {
  // Three copy parities.
  const vorerero::Result<Coder> copies = NewCoderFromParam(1, 3, 100, 0);
  ASSERT_TRUE(copies);
  EXPECT_EQ(toVector(copies->ChunkSizes()), (Sizes{100, 100, 100, 100}));
  // The largest stripe allowed, and a step that NewCoder would have refused
  // as too large for the chunk (angles above c leave gaps in the parity).
  EXPECT_TRUE(NewCoderFromParam(1, 1, 1 << 29, 0));
  // Here c is 10 and diff is 2·512 = 1,024, hence parities of 1,034 bytes. The test of c against
  // 2·h·s is part of computeStepSize, which this constructor does not call.
  const vorerero::Result<Coder> gaps = NewCoderFromParam(3, 2, 30, 512);
  ASSERT_TRUE(gaps);
  EXPECT_EQ(toVector(gaps->ChunkSizes()), (Sizes{10, 10, 10, 1034, 1034}));
}

// Four stored numbers have to be enough to recreate the whole coder, because a reader has nothing
// else. The cases include a step of 0 (1+4), linear and block coders, and 13+4, which uses the
// dynamic decoder.
TEST(NewCoderFromParamTest, RebuildsTheCoderOfNewCoder) {
  struct Case {
    std::int64_t k, m, payload;
    Profile profile;
  };
  const std::vector<Case> cases = {{4, 2, 262144, Profile::kBalanced},     {3, 3, 3000, Profile::kBalanced},
                                   {4, 5, 8192, Profile::kBasic},          {6, 3, 147456, Profile::kEfficiency},
                                   {10, 10, 100, Profile::kBasic},         {1, 4, 777, Profile::kPerformance},
                                   {13, 4, 1 << 20, Profile::kPerformance}};
  for (const Case& c : cases) {
    const Coder a = mustNew(c.k, c.m, c.payload, c.profile);
    const vorerero::Result<Coder> b = NewCoderFromParam(a.K(), a.M(), a.PayloadSize(), a.Parameter());
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(toVector(b->ChunkSizes()), toVector(a.ChunkSizes()));
    EXPECT_EQ(toVector(b->angles()), toVector(a.angles()));
    // Variants are equal only if they hold the same alternative with equal fields, so this covers
    // the choice between linear and block as well as the block layout. The four-iterator form also
    // fails on different lengths.
    EXPECT_TRUE(std::equal(a.singleCoders().begin(), a.singleCoders().end(), b->singleCoders().begin(),
                           b->singleCoders().end()));
    EXPECT_EQ(b->multiDecode(), a.multiDecode());
  }
}

TEST(CoderTest, NewChunksAreZeroFilledAndSized) {
  const Coder z = mustNew(3, 3, 3000, Profile::kBalanced);
  const std::vector<std::vector<char>> chunks = z.NewChunks();
  ASSERT_EQ(chunks.size(), 6u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(std::ssize(chunks[i]), z.ChunkSizes()[i]);
    // Counting the zero bytes and comparing with the length proves that the whole buffer is zero,
    // the longer parity buffers included.
    EXPECT_EQ(std::count(chunks[i].begin(), chunks[i].end(), 0), std::ssize(chunks[i]));
  }
}

}  // namespace
}  // namespace kolvi
