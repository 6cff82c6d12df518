/*
 * Pins down the metadata bytes and the shard arithmetic of Coder, using real Kolvi coders instead
 * of a fake plugin. Most cases share the k4m2 geometry, whose data stripe is 8192 bytes, so the
 * expected numbers can be checked by hand. The tests with one data chunk build their own coder,
 * because that geometry takes separate branches in ShardSizes and ShardRanges. No object data is
 * encoded here.
 */
#include "tarnel/pkg/tarnel/coder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel/pkg/plugins/kolvi_plugin.h"

namespace tarnel {
namespace {

using kolvi::Profile;
using Sizes = std::vector<int64_t>;

// k = 4, m = 2, payload 8,192: c0 = 2,048, angle step 102, parity 2,354.
Coder k4m2(bool discard = false) {
  // The flag goes to both layers and must agree: the plugin enlarges the parity set to 6, and
  // Coder leaves the data shards out of its sizes and ranges. The check is an EXPECT because
  // gtest's ASSERT macros need a function that returns void.
  auto p = plugins::newKolviCoder(4, 2, Profile::kBalanced, 8192, discard);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return Coder(*p, discard);
}

// The loop variable is unsigned so that a byte such as 0x80 prints as 80 and not as a negative
// number.
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Stored objects are read back through these bytes, so a changed expectation means a changed
// storage format. A false discard flag takes up no bytes; a true one puts two in front of the
// plugin name.
TEST(CoderMetadataTest, BytesOnTheWire) {
  auto meta = k4m2().Metadata();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(hex(*meta), "12 05 6b 6f 6c 76 69 1a 09 08 04 10 02 18 80 40 20 66");

  auto discarded = k4m2(true).Metadata();
  ASSERT_TRUE(discarded.has_value());
  // Only the flag and the name are compared, since the plugin data differs with the larger parity
  // set.
  EXPECT_EQ(hex(discarded->substr(0, 9)), "08 01 12 05 6b 6f 6c 76 69");
}

TEST(CoderMetadataTest, RebuildsTheSameCoder) {
  for (bool discard : {false, true}) {
    const Coder written = k4m2(discard);
    auto read = NewCoderFromMetadata(*written.Metadata());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->DiscardDataShards(), discard);
    // Shard sizes depend on k and the chunk sizes, so equal results show that the geometry
    // survived. 100000 bytes need 13 stripes, which makes a data shard 13 * 2048 = 26624 bytes.
    EXPECT_EQ(read->ShardSizes(100000), written.ShardSizes(100000));
  }
}

// The first input decodes and fails at the registry lookup; the second already fails while
// decoding.
TEST(CoderMetadataTest, RefusesUnknownPluginsAndUndecodableBytes) {
  // pluginName "nope"
  auto unknown = NewCoderFromMetadata(std::string("\x12\x04nope", 6));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "tarnel: plugin \"nope\" not registered");
  EXPECT_FALSE(NewCoderFromMetadata(std::string("\x12\x7f", 2)).has_value());  // truncated field
}

// want lists the stored shards only, in shard order, so with discarded data it begins with the
// first parity shard.
struct SizesCase {
  const char* name;
  bool discard;
  int64_t n;
  Sizes want;
};

class ShardSizesTest : public ::testing::TestWithParam<SizesCase> {};

TEST_P(ShardSizesTest, StripesRoundUp) {
  const SizesCase& c = GetParam();
  EXPECT_EQ(k4m2(c.discard).ShardSizes(c.n), c.want);
}

// In the discarded case the sizes follow from the angles: 2048 + 3 * 102 = 2354, 2048 + 3 * 68 =
// 2252 and 2048 + 3 * 34 = 2150.
INSTANTIATE_TEST_SUITE_P(K4M2, ShardSizesTest,
                         ::testing::Values(SizesCase{"Empty", false, 0, {0, 0, 0, 0, 0, 0}},
                                           SizesCase{"OneByte", false, 1, {2048, 2048, 2048, 2048, 2354, 2354}},
                                           SizesCase{"OneStripe", false, 8192, {2048, 2048, 2048, 2048, 2354, 2354}},
                                           SizesCase{"OneByteMore", false, 8193, {4096, 4096, 4096, 4096, 4708, 4708}},
                                           // Kolvi k = 4, m = 6: step 34, angles ±102, ±68, ±34.
                                           SizesCase{
                                               "DiscardedData", true, 8192, {2354, 2354, 2252, 2252, 2150, 2150}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rounding up to whole chunks of 2048 would give 6144 instead of 5000.
TEST(ShardSizesTest, OneDataChunkPadsNothing) {
  auto p = plugins::newKolviCoder(1, 2, Profile::kBalanced, 2048, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Coder(*p, false).ShardSizes(5000), (Sizes{5000, 5000, 5000}));
}

// starts and ends are offsets within each shard, whereas start and end are offsets in the object.
struct RangesCase {
  const char* name;
  int64_t start, end;
  Sizes starts, ends;
};

class ShardRangesTest : public ::testing::TestWithParam<RangesCase> {};

TEST_P(ShardRangesTest, FromTheStripeOfStartToTheStripeOfTheLastByte) {
  const RangesCase& c = GetParam();
  auto ranges = k4m2().ShardRanges(c.start, c.end);
  ASSERT_TRUE(ranges.has_value());
  ASSERT_EQ(ranges->size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*ranges)[i], (ShardRange{static_cast<int64_t>(i), c.starts[i], c.ends[i]})) << i;
  }
}

// For [9000, 20000) the first stripe is 9000 / 8192 = 1 and the end rounds up to stripe 3. Data
// shards are thus read from 1 * 2048 to 3 * 2048, parity shards from 1 * 2354 to 3 * 2354.
INSTANTIATE_TEST_SUITE_P(
    K4M2, ShardRangesTest,
    ::testing::Values(
        RangesCase{"Empty", 0, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        RangesCase{"FirstStripe", 0, 8192, {0, 0, 0, 0, 0, 0}, {2048, 2048, 2048, 2048, 2354, 2354}},
        RangesCase{
            "SecondAndThird", 9000, 20000, {2048, 2048, 2048, 2048, 2354, 2354}, {6144, 6144, 6144, 6144, 7062, 7062}}),
    [](const auto& info) { return std::string(info.param.name); });

// ShardSizes has no index field, so its entry i belongs to the shard that ShardRanges names in
// entry i, here i + 4.
TEST(ShardRangesTest, DiscardedDataKeepsParityIndexes) {
  auto ranges = k4m2(true).ShardRanges(0, 1);
  ASSERT_TRUE(ranges.has_value());
  ASSERT_EQ(ranges->size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ((*ranges)[i].Index, static_cast<int64_t>(i + 4));
  EXPECT_EQ(k4m2(true).ShardSizes(1).size(), 6u);
}

// The start still rounds down to a chunk, 250 / 100 * 100 = 200, but the end stays at 333 rather
// than 400, as the last chunk may be short.
TEST(ShardRangesTest, OneDataChunkEndsAtTheRangeEnd) {
  auto p = plugins::newKolviCoder(1, 1, Profile::kBalanced, 100, false);
  ASSERT_TRUE(p.has_value());
  auto ranges = Coder(*p, false).ShardRanges(250, 333);
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ((*ranges)[0], (ShardRange{0, 200, 333}));
  EXPECT_EQ((*ranges)[1], (ShardRange{1, 200, 333}));
}

// The two calls cover both halves of the check: an end before the start, and a negative start
// whose end is in order.
TEST(ShardRangesTest, RefusesAnInvertedRange) {
  auto ranges = k4m2().ShardRanges(5, 3);
  ASSERT_FALSE(ranges.has_value());
  EXPECT_EQ(ranges.error().Message(), "tarnel: invalid data range, range={5 3}");
  EXPECT_FALSE(k4m2().ShardRanges(-1, 3).has_value());
}

// Exact multiples, zero included, stay as they are; 2049 holds one whole chunk and a rest, so it
// becomes 2 * 2048.
TEST(AlignShardPartSizeTest, RoundsUpToWholeDataChunks) {
  const Coder c = k4m2();
  for (auto [size, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {2048, 2048}, {2049, 4096}, {1, 2048}}) {
    EXPECT_EQ(c.AlignShardPartSize(size), want) << size;
  }
}

}  // namespace
}  // namespace tarnel
