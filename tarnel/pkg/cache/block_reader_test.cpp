/*
 * Checks the framing of shards into hashed blocks against a reader that returns a few bytes per
 * call. The parameterized test reads until the last block, recomputes each hashsum independently,
 * then compares the block sizes and the joined bytes with the input. A separate test covers a
 * stream that fails midway.
 */
#include "tarnel/pkg/cache/block_reader.h"

#include <gtest/gtest.h>

#include "pkg/base/digest.h"
#include "pkg/base/testing/trickle_reader.h"

namespace tarnel::cache {
namespace {

struct FramingCase {
  const char* name;
  size_t length, block;
  std::vector<size_t> bodies;
};

class BlockReaderTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(BlockReaderTest, WholeBlocksThenTheRest) {
  const FramingCase& c = GetParam();
  std::string shard(c.length, '\0');
  // Neighbouring bytes differ, so lost or reordered ones show up in the final comparison.
  for (size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<char>(i * 7);
  vorerero::testing::TrickleReader src(shard, 3);  // the stream hands out 3 bytes at a time
  BlockReader blocks(src);
  std::vector<size_t> bodies;
  std::string seen;
  for (uint64_t seq = 0;; ++seq) {
    std::string block(c.block, '\0');
    BlockHash hash;
    auto b = blocks.ReadWithHash(block, hash);
    ASSERT_TRUE(b.has_value());
    // Only the n bytes read belong to the hashsum, not the zeros behind them.
    block.resize(b->n);
    char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(seq >> (8 * i));
    EXPECT_EQ(std::string(hash.data(), hash.size()), vorerero::digest::SHA256(block + std::string(le, 8))) << seq;
    bodies.push_back(b->n);
    seen += block;
    if (b->last) break;
  }
  EXPECT_EQ(bodies, c.bodies);
  EXPECT_EQ(seen, shard);
}

// With 8 bytes in blocks of 4, the second block is full before the end is seen, so a third, empty
// one carries last.
INSTANTIATE_TEST_SUITE_P(Framing, BlockReaderTest,
                         ::testing::Values(FramingCase{"Remainder", 10, 4, {4, 4, 2}},
                                           FramingCase{"WholeBlocksThenEmpty", 8, 4, {4, 4, 0}},
                                           FramingCase{"EmptyShard", 0, 4, {0}},
                                           FramingCase{"ShorterThanABlock", 3, 4096, {3}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockReaderTest, PassesAStreamErrorOn) {
  const vorerero::Error broken = vorerero::errors::New("broken");
  // The first block takes "abcd"; the second has only "ef" when the error arrives, and must fail
  // rather than pass as a short last block.
  vorerero::testing::TrickleReader src("abcdef", 4, broken);
  BlockReader blocks(src);
  std::string block(4, '\0');
  BlockHash hash;
  ASSERT_TRUE(blocks.ReadWithHash(block, hash).has_value());
  auto b = blocks.ReadWithHash(block, hash);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), broken);
}

}  // namespace
}  // namespace tarnel::cache
