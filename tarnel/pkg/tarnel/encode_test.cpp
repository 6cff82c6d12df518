/*
 * Runs Coder::Encode on patterned input and checks the bytes and the final error that readShards
 * collects from each shard. Inputs are sized against the payload, the data bytes of one stripe,
 * because Encode takes a different path for an object that ends within the first stripe. The later
 * tests stall or break the input at a chosen byte and check which stripes still arrive before the
 * error. Where Encode or a shard's Close would block the test, a second thread does the cancelling
 * or closing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/context.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/errors.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"
#include "tarnel/pkg/tarnel/testing/shard_stream.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel {
namespace {

using kolvi::Profile;
using testing::pattern;
using testing::readShards;
using testing::ShardStream;
using vorerero::Context;

Coder makeCoder(int64_t k, int64_t m, int64_t payload, bool discard = false) {
  auto p = plugins::newKolviCoder(k, m, Profile::kBalanced, payload, discard);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return Coder(*p, discard);
}

std::unique_ptr<vorerero::io::ReadCloser> source(std::string data, ShardStream::Options o = {}) {
  return std::make_unique<ShardStream>(std::move(data), o);
}

// The data bytes the data shards hold, stripe by stripe.
std::string interleave(const std::vector<testing::ShardOutput>& out, int64_t k, size_t c0) {
  std::string data;
  // Each pass takes one stripe, so out must start with the k data shards. With k = 4 and c0 =
  // 2048, the pass at 2048 appends bytes 2048 to 4095 of shards 0 to 3, which are data bytes 8192
  // to 16383.
  for (size_t off = 0; off < out[0].data.size(); off += c0) {
    for (int64_t j = 0; j < k; ++j) data += out[j].data.substr(off, c0);
  }
  return data;
}

struct EncodeCase {
  const char* name;
  int64_t k, m, payload, size;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, ShardsHoldTheirSizesAndTheData) {
  const EncodeCase& c = GetParam();
  const Coder coder = makeCoder(c.k, c.m, c.payload);
  const std::string input = pattern(c.size);
  auto out = readShards(coder.Encode(Context::Background(), source(input, {.step = 1000})));
  const std::vector<int64_t> sizes = coder.ShardSizes(c.size);
  ASSERT_EQ(out.size(), sizes.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_FALSE(out[i].err) << i << ": " << out[i].err.Message();
    EXPECT_EQ(static_cast<int64_t>(out[i].data.size()), sizes[i]) << i;
  }
  if (c.k == 1) {
    for (const auto& o : out) EXPECT_EQ(o.data, input);  // copies, unpadded
    return;
  }
  const size_t c0 = coder.plugin()->ChunkSizes()[0];
  const std::string data = interleave(out, c.k, c0);
  EXPECT_EQ(data.substr(0, input.size()), input);
  // The guard ensures that 64 whole bytes follow the skipped one; a shorter substring would differ
  // from the zeros by its length alone. For 8193 bytes, two stripes hold 16384 and leave 8191 of
  // padding.
  if (data.size() > input.size() + 64) {
    // The short last stripe is padded with pseudo-random bytes, not zeros.
    EXPECT_NE(data.substr(input.size() + 1, 64), std::string(64, '\0'));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EncodeTest,
                         ::testing::Values(EncodeCase{"Empty", 4, 2, 8192, 0},
                                           EncodeCase{"OneStripe", 4, 2, 8192, 8192},
                                           EncodeCase{"OneByteIntoTheNextStripe", 4, 2, 8192, 8193},
                                           EncodeCase{"ManyStripes", 3, 2, 3000, 100000},
                                           EncodeCase{"OneDataChunkShortLastChunk", 1, 2, 2048, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The coder sizes a small object's stripe to the object: a stripe read
// whole that turns out to be all is coded on the caller's thread too.
TEST(EncodeTest, AnObjectOfOneStripeIsCodedWithoutWorkers) {
  for (int64_t size : {0, 5000, 8192, 8193}) {
    const Coder coder = makeCoder(4, 2, 8192);
    const std::string input = pattern(size);
    const int64_t before = WorkGiven();
    std::vector<Shard> shards = coder.Encode(Context::Background(), source(input, {.step = 1000}));
    // Encode hands out its workers before it returns, so the count is already final here. At 8192
    // the second read finds only the end; at 8193 it finds one byte, and the workers take over.
    EXPECT_EQ(WorkGiven() > before, size > 8192) << size;
    bool whole = false;
    (void)readShards(coder.Encode(Context::Background(), source(input), whole));
    EXPECT_EQ(whole, size <= 8192) << size;
    // Up to 8192 bytes, everything was queued before Encode returned: at most two elements per
    // shard, within the queue of 3, so no reader had to be running.
    auto out = readShards(shards);
    const std::string data = interleave(out, 4, coder.plugin()->ChunkSizes()[0]);
    EXPECT_EQ(data.substr(0, input.size()), input) << size;
  }
}

TEST(EncodeTest, ParityRebuildsTheData) {
  const Coder coder = makeCoder(4, 2, 8192);
  const std::string input = pattern(size_t{8192} * 3);
  auto out = readShards(coder.Encode(Context::Background(), source(input)));
  // Drop data chunks 0 and 2 of every stripe and rebuild them from parity.
  const auto sizes = coder.plugin()->ChunkSizes();
  for (size_t s = 0; s < 3; ++s) {
    std::vector<std::string> chunks(6);
    std::vector<std::span<char>> views(6);
    for (size_t i = 0; i < 6; ++i) {
      // A shard holds one chunk per stripe, so stripe s starts at s * sizes[i]. The dropped chunks
      // keep their full size because Reconstruct writes into them through the views.
      chunks[i] = (i == 0 || i == 2) ? std::string(sizes[i], '\0') : out[i].data.substr(s * sizes[i], sizes[i]);
      views[i] = chunks[i];
    }
    std::vector<int64_t> missing{0, 2};
    ASSERT_FALSE(coder.plugin()->Reconstruct(views, missing));
    EXPECT_EQ(chunks[0], input.substr(s * 8192, 2048));
    EXPECT_EQ(chunks[2], input.substr(s * 8192 + 4096, 2048));
  }
}

TEST(EncodeTest, DiscardedDataShardsLeaveOnlyParity) {
  const Coder coder = makeCoder(4, 2, 8192, true);
  std::vector<Shard> shards = coder.Encode(Context::Background(), source(pattern(10000)));
  ASSERT_EQ(shards.size(), 6u);
  // The stored shards start at index k, so shards[0] carries index 4. The six are the enlarged
  // parity set, k + m.
  for (size_t i = 0; i < shards.size(); ++i) EXPECT_EQ(shards[i].Index, static_cast<int64_t>(i + 4));
  auto out = readShards(shards);
  const auto sizes = coder.ShardSizes(10000);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(static_cast<int64_t>(out[i].data.size()), sizes[i]);
}

TEST(EncodeTest, SmallReadsSeeTheSameBytes) {
  const Coder coder = makeCoder(3, 2, 3000);
  const std::string input = pattern(21000);  // whole stripes: no random padding
  // Each encoding seeds its own padding, so two runs give equal shards only if no stripe is partly
  // filled.
  auto big = readShards(coder.Encode(Context::Background(), source(input)), 1 << 16);
  auto small = readShards(coder.Encode(Context::Background(), source(input)), 7);
  for (size_t i = 0; i < big.size(); ++i) EXPECT_EQ(small[i].data, big[i].data) << i;
}

TEST(EncodeTest, AShardClosedEarlyDoesNotHoldTheOthersBack) {
  const Coder coder = makeCoder(2, 1, 2048);
  std::vector<Shard> shards = coder.Encode(Context::Background(), source(pattern(1 << 20)));
  // Close drains its shard until the encoder has ended, and the encoder needs room in the other
  // two queues as well. Called on this thread before they are read, it would never return: 512
  // stripes do not fit queues of 3.
  std::jthread closer([&] { EXPECT_FALSE(shards[1].Reader->Close()); });
  std::vector<Shard> rest{shards[0], shards[2]};
  auto out = readShards(rest);
  EXPECT_EQ(out[0].data.size(), size_t{1} << 19);
  EXPECT_FALSE(out[0].err);
  EXPECT_FALSE(out[1].err);
}

TEST(EncodeTest, CancellingReleasesAWaitingInputRead) {
  const Coder coder = makeCoder(2, 1, 2048);
  auto input = std::make_unique<ShardStream>(pattern(100000), ShardStream::Options{.hangAt = 5000});
  // The shards share ownership of the input, so this pointer stays valid while they live;
  // canceller is declared after them and therefore joins first.
  ShardStream* in = input.get();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<Shard> shards = coder.Encode(ctx, std::move(input));
  std::jthread canceller([&, cancel = cancel] {
    while (in->position() < 5000) std::this_thread::yield();  // waiting inside stripe 2
    cancel();
  });
  auto out = readShards(shards);
  for (const auto& o : out) {
    EXPECT_EQ(o.err, ErrOperationCanceled) << o.err.Message();
    // Position 5000 lies in stripe 2 (4096 to 6143), which the worker reads only after queuing
    // stripes 0 and 1, at 1024 bytes per shard each.
    EXPECT_EQ(o.data.size(), 2048u);  // the two stripes queued before the cancel
  }
  EXPECT_TRUE(in->closed());
}

// The first stripe and the read after it are done before Encode returns:
// a read that waits in either is released by the context's end too, and
// nothing is coded after it.
TEST(EncodeTest, CancellingReleasesAReadOnTheCallersThread) {
  const Coder coder = makeCoder(2, 1, 2048);
  for (size_t hangAt : {size_t{1000}, size_t{3000}}) {  // in stripe 0, in stripe 1
    auto input = std::make_unique<ShardStream>(pattern(100000), ShardStream::Options{.hangAt = hangAt});
    ShardStream* in = input.get();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // This thread must start before Encode, which does not return while its read hangs.
    std::jthread canceller([&, cancel = cancel] {
      while (in->position() < hangAt) std::this_thread::yield();
      cancel();
    });
    bool whole = false;
    std::vector<Shard> shards = coder.Encode(ctx, std::move(input), whole);  // they keep the input
    canceller.join();
    auto out = readShards(shards);
    EXPECT_TRUE(whole) << hangAt;
    for (const auto& o : out) {
      EXPECT_EQ(o.err, ErrOperationCanceled) << hangAt << ": " << o.err.Message();
      // With hangAt 3000, stripe 0 was read whole, but emit checks the context before coding and
      // sends only the error.
      EXPECT_TRUE(o.data.empty()) << hangAt;
    }
    EXPECT_TRUE(in->closed()) << hangAt;
  }
}

TEST(EncodeTest, AnInputErrorFollowsTheStripesBeforeIt) {
  const Coder coder = makeCoder(2, 1, 2048);
  // Stripe 2 gets 904 bytes before the failure; emit codes a partial stripe only at a true end of
  // input, so they are not handed out.
  auto out = readShards(coder.Encode(Context::Background(), source(pattern(10000), {.failAt = 5000})));
  for (const auto& o : out) {
    EXPECT_EQ(o.err, testing::ErrStreamBroken);
    EXPECT_EQ(o.data.size(), 2048u);  // stripes 0 and 1 (4,096 data bytes); stripe 2 dropped
  }
  // Failing at once after a full first stripe, or within the second: the
  // read past the first stripe is no end of the input.
  for (size_t failAt : {size_t{2048}, size_t{3000}}) {
    // Starts as true so that the false expected below can only come from Encode.
    bool whole = true;
    auto cut = readShards(coder.Encode(Context::Background(), source(pattern(10000), {.failAt = failAt}), whole));
    EXPECT_FALSE(whole) << failAt;
    for (const auto& o : cut) {
      EXPECT_EQ(o.err, testing::ErrStreamBroken) << failAt;
      EXPECT_EQ(o.data.size(), 1024u) << failAt;  // stripe 0 only
    }
  }
}

}  // namespace
}  // namespace tarnel
