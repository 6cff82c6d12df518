/*
 * Checks how the plugin sizes its payload, enlarges the parity set, shares buffers and refuses bad
 * input. Coders are built through NewKolviPlugin or newKolviCoder and, for the metadata tests,
 * rebuilt from serialised bytes. The buffer test depends on the pool registry, which is one per
 * process and outlives each coder.
 */
#include "tarnel/pkg/plugins/kolvi_plugin.h"

#include <gtest/gtest.h>

#include <string>

#include "tarnel/pkg/tarnel/coder.h"

namespace tarnel::plugins {
namespace {

using kolvi::Profile;

// CoderPlugin has no PayloadSize, hence the cast down; a plugin of another type throws
// std::bad_cast. The reference is valid only while the caller's pointer keeps the coder alive.
KolviCoder& asKolvi(const std::shared_ptr<CoderPlugin>& p) { return dynamic_cast<KolviCoder&>(*p); }

// payload is the expected data size of one stripe. name becomes part of the gtest name, so it must
// be unique and hold only letters, digits and underscores.
struct SizingCase {
  const char* name;
  int64_t k, m, size, payload;
};

class CoderWithSizeTest : public ::testing::TestWithParam<SizingCase> {};

TEST_P(CoderWithSizeTest, PayloadFollowsTheObjectSize) {
  const SizingCase& c = GetParam();
  auto p = NewKolviPlugin(c.k, c.m, Profile::kBalanced)->CoderWithSize(c.size, false);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(asKolvi(*p).PayloadSize(), c.payload);
}

// The first two cases straddle a tier edge: 262143 / 4 = 65535 keeps the whole object as payload,
// 262144 / 4 = 65536 gives 4 * 2048. For size 0 payloadFor returns 0, which newKolviCoder turns
// into 4 * 1024.
INSTANTIATE_TEST_SUITE_P(
    Tiers, CoderWithSizeTest,
    ::testing::Values(SizingCase{"WholeObjectBelow64KiBPerShard", 4, 2, 262143, 262143},
                      SizingCase{"SecondTierAt64KiBPerShard", 4, 2, 262144, 8192},
                      SizingCase{"ThirdTierAt512KiBPerShard", 4, 2, int64_t{4} * 512 * 1024, int64_t{4} * 8192},
                      SizingCase{"FourthTierAt4MiBPerShard", 4, 2, int64_t{4} * 4 * 1024 * 1024, int64_t{4} * 24576},
                      SizingCase{"TopTierFor2GiB", 4, 2, int64_t{2} << 30, 262144},
                      SizingCase{"EmptyObjectTakesTheDefault", 4, 2, 0, 4096},
                      // 10 bytes over k = 10 is below 2·h·s for m = 10: doubled once.
                      SizingCase{"TooSmallDoublesUntilAccepted", 10, 10, 90, 180}),
    [](const auto& info) { return std::string(info.param.name); });

// The metadata stores the enlarged m = 2 + 4 = 6, and the parser takes it as it stands; adding k a
// second time would give 10.
TEST(KolviPluginTest, DiscardedDataShardsEnlargeTheParitySet) {
  auto p = newKolviCoder(4, 2, Profile::kBalanced, 8192, true);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)->M(), 6);
  EXPECT_EQ((*p)->ChunkSizes().size(), 10u);
  auto meta = (*p)->Metadata();
  ASSERT_TRUE(meta.has_value());
  auto back = parseKolviMetadata(meta->data);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ((*back)->M(), 6);
}

TEST(KolviPluginTest, RefusesDiscardWithOneDataShard) {
  auto p = NewKolviPlugin(1, 2, Profile::kBalanced)->Coder(true);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), ErrDiscardNotAllowed);
}

TEST(KolviPluginTest, CodersWithTheSameLargestChunkShareBuffers) {
  auto x = newKolviCoder(2, 1, Profile::kBalanced, 4096, false);  // 2048, 2048 | 2048
  auto y = newKolviCoder(4, 2, Profile::kBalanced, 7121, false);  // 1781 x4 | 2048, 2048
  ASSERT_TRUE(x && y);
  Chunk fromX = (*x)->ChunkPool().Get(0);
  EXPECT_EQ(fromX.Buf.size(), 2048u);
  // Taken before Put moves the storage away, and used only to compare addresses.
  char* buffer = fromX.storage.get();
  (*x)->ChunkPool().Put(std::move(fromX));
  Chunk fromY = (*y)->ChunkPool().Get(0);
  EXPECT_EQ(fromY.storage.get(), buffer);  // the same buffer, lent again
  // Buf is cut to y's own chunk 0, while the storage keeps the 2048 bytes by which both coders
  // found the same pool.
  EXPECT_EQ(fromY.Buf.size(), 1781u);
  EXPECT_EQ(fromY.capacity, 2048u);
  (*y)->ChunkPool().Put(std::move(fromY));
  (*y)->ChunkPool().Put(Chunk{});  // the null chunk is ignored
}

TEST(KolviPluginTest, ParserRefusesEmptyAndHostileData) {
  auto empty = parseKolviMetadata("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "kolvi: invalid k, k=0");
  // k = 4, m = 2, a 256 MiB payload: the Kolvi coder accepts it, but no node
  // should make a reader hold stripes of that size.
  const std::string hostileMeta("\x12\x05kolvi\x1a\x0c\x08\x04\x10\x02\x18\x80\x80\x80\x80\x01\x20\x66", 21);
  // Goes through NewCoderFromMetadata because the stripe limit is checked there, not in the
  // plugin's parser: the data chunks alone make 256 MiB against kMaxStripeBytes of 64 MiB.
  auto hostile = NewCoderFromMetadata(hostileMeta);
  ASSERT_FALSE(hostile.has_value());
  EXPECT_NE(hostile.error().Message().find("stripe too large"), std::string::npos) << hostile.error().Message();
}

}  // namespace
}  // namespace tarnel::plugins
