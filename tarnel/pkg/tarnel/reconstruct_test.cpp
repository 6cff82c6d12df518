/*
 * Encodes test objects into shards, offers those shards back through streams that may fail, end
 * early or hang, and checks the bytes, the error and the closing of the streams that follow. An
 * object is encoded once into a Stored; a list of Offer values then says which shards come back,
 * in what order and with what fault. The reconstruct helper cuts those shards to the requested
 * range, queues them, closes the queue and reads the result to its end. Tests that cancel, stop
 * early or inspect a single read drive the reader themselves, with streams from the offer helper.
 * Background workers do the closing, so those checks poll instead of looking once.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>

#include "pkg/base/context.h"
#include "tarnel/pkg/plugins/kolvi_plugin.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/errors.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"
#include "tarnel/pkg/tarnel/testing/shard_stream.h"
#include "tarnel/pkg/tarnel/testing/wait.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel {
namespace {

using kolvi::Profile;
using testing::eventually;
using testing::pattern;
using testing::ShardStream;
using vorerero::Chan;
using vorerero::Context;

// An object encoded once; its shards are offered again and again.
struct Stored {
  Coder coder;
  std::string data;
  // Parallel to shards: indexes[i] is the Index the encoder gave to shards[i]. An Offer names the
  // position i, and the queue is sent indexes[i].
  std::vector<int64_t> indexes;
  std::vector<std::string> shards;
};

// Encodes a seeded pattern of size bytes and drains the shards into strings. The ShardStream gets
// its own copy of the data, so s.data stays intact as the expected output.
Stored store(int64_t k, int64_t m, int64_t payload, size_t size, bool discard = false) {
  auto p = plugins::newKolviCoder(k, m, Profile::kBalanced, payload, discard);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  Stored s{Coder(*p, discard), pattern(size, 7), {}, {}};
  std::vector<Shard> shards = s.coder.Encode(Context::Background(), std::make_unique<ShardStream>(s.data));
  // The shards must be drained concurrently, which readShards does with one thread per shard.
  // Results keep the order of shards, which is what lets indexes be filled separately below.
  for (auto& out : testing::readShards(shards)) s.shards.push_back(std::move(out.data));
  for (const Shard& sh : shards) s.indexes.push_back(sh.Index);
  return s;
}

// How one offered shard stream behaves.
struct Offer {
  size_t shard;  // position in Stored::shards
  ShardStream::Options options = {};
  std::optional<size_t> truncateAt;  // the stream ends cleanly here
};

// The outcome of one reconstruction. It shares ownership of the streams, so their closed state can
// still be examined after the reader is gone.
struct Read {
  std::string data;
  vorerero::Error err;
  std::vector<std::shared_ptr<ShardStream>> streams;
};

std::vector<Offer> all(const Stored& s) {
  std::vector<Offer> o;
  for (size_t i = 0; i < s.shards.size(); ++i) o.push_back({i});
  return o;
}

// Runs one full read of [start, end) and returns whatever arrived, along with the final error. A
// failing read is a normal outcome here; the caller judges r.err.
Read reconstruct(const Stored& s, int64_t start, int64_t end, const std::vector<Offer>& offers,
                 const Context& ctx = Context::Background(), size_t bufSize = 3000) {
  Read r;
  auto ranges = s.coder.ShardRanges(start, end);
  EXPECT_TRUE(ranges.has_value());
  // Everything is sent before Reconstruct is called, so the queue is sized to hold all the offers
  // without a receiver.
  auto queue = std::make_shared<Chan<Shard>>(offers.size());
  for (const Offer& o : offers) {
    const ShardRange& sr = (*ranges)[o.shard];
    const std::string& shard = s.shards[o.shard];
    // substr throws when its start lies past the end, so the start is clamped; a length that runs
    // past the end is cut by substr itself. Both matter when the range reaches beyond the stored
    // object.
    std::string bytes = shard.substr(std::min<size_t>(sr.Start, shard.size()), sr.End - sr.Start);
    // The cut counts from the start of the range's bytes, not of the shard. The min keeps resize
    // from lengthening a short string with zero bytes.
    if (o.truncateAt) bytes.resize(std::min(bytes.size(), *o.truncateAt));
    auto stream = std::make_shared<ShardStream>(std::move(bytes), o.options);
    r.streams.push_back(stream);
    EXPECT_FALSE(queue->Send({s.indexes[o.shard], stream}));
  }
  // Closing marks the list of spares as complete. Cases with too few streams rely on it to end in
  // ErrTooFewShards.
  queue->Close();
  auto reader = s.coder.Reconstruct(ctx, queue, start, end);
  EXPECT_TRUE(reader.has_value());
  auto out = testing::readToEnd(**reader, bufSize);
  // Close has to succeed even when the read before it ended in an error.
  EXPECT_FALSE((*reader)->Close());
  r.data = std::move(out.data);
  r.err = out.err;
  return r;
}

struct RangeCase {
  const char* name;
  int64_t start, end;
};

class ReconstructRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ReconstructRangeTest, DeliversExactlyTheRange) {
  // Static, so the object is encoded once and shared by the range cases.
  static const Stored s = store(4, 2, 8192, 50000);  // c0 = 2,048, S = 8,192
  const RangeCase& c = GetParam();
  Read r = reconstruct(s, c.start, c.end, all(s));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.data, s.data.substr(c.start, c.end - c.start));
}

// With stripes of 8,192 bytes, 50,000 bytes make six full stripes (49,152) and a last one of 848.
// The range 10300 to 10400 is offset 2,108 to 2,208 of the second stripe, inside its second
// 2,048-byte chunk; 5000 to 30001 touches the first four stripes.
INSTANTIATE_TEST_SUITE_P(K4M2, ReconstructRangeTest,
                         ::testing::Values(RangeCase{"Whole", 0, 50000}, RangeCase{"EmptyAtZero", 0, 0},
                                           RangeCase{"EmptyOnAStripeBoundary", 16384, 16384},
                                           RangeCase{"EmptyInsideAStripe", 9000, 9000},
                                           RangeCase{"InsideOneDataChunk", 10300, 10400},
                                           RangeCase{"AcrossStripes", 5000, 30001}, RangeCase{"ToTheEnd", 49999, 50000},
                                           RangeCase{"LastStripeOnly", 49152, 50000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReconstructTest, RangeArithmeticOfSmallChunks) {
  const Stored s = store(2, 1, 8, 40);  // c0 = 4, S = 8
  // Bytes 5 to 7 come from the second chunk of the first stripe; bytes 8 to 13 take the whole
  // first chunk of the next stripe and two bytes of its second.
  Read r = reconstruct(s, 5, 14, all(s));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, s.data.substr(5, 9));
}

TEST(ReconstructTest, AnyKOfTheShards) {
  const Stored s = store(4, 2, 8192, 40000);
  // Each subset has exactly k = 4 shards, so there is no spare to hide a shard that decodes
  // wrongly. The last one is offered in descending order.
  const std::vector<std::vector<size_t>> subsets{{0, 1, 2, 3}, {2, 3, 4, 5}, {0, 3, 4, 5}, {1, 2, 3, 5}, {5, 4, 1, 0}};
  for (const auto& subset : subsets) {
    std::vector<Offer> offers;
    for (size_t i : subset) offers.push_back({i});
    Read r = reconstruct(s, 0, 40000, offers);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.data, s.data) << subset[0] << subset[1] << subset[2] << subset[3];
  }
}

TEST(ReconstructTest, DiscardedDataShardsAreRebuiltFromParity) {
  const Stored s = store(3, 2, 3000, 20000, true);  // five parity shards
  std::vector<Offer> offers{{4}, {1}, {2}};         // any three of them
  Read r = reconstruct(s, 100, 19000, offers);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.data, s.data.substr(100, 18900));
}

TEST(ReconstructTest, OneDataChunkDeliversUpToTheEnd) {
  const Stored s = store(1, 2, 1000, 4321);
  for (auto [start, end] : std::vector<std::pair<int64_t, int64_t>>{{0, 4321}, {1500, 4000}, {4000, 4321}}) {
    Read r = reconstruct(s, start, end, {{1}, {0}});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.data, s.data.substr(start, end - start)) << start;
  }
}

// Streams that break are replaced by the spare ones; too many breaks, or too
// few streams, end the reader with an error instead of a hang.
struct FaultCase {
  const char* name;
  std::vector<Offer> offers;
  vorerero::Error want;  // none: the data comes back whole
};

class ReconstructFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReconstructFaultTest, ReplacesOrFails) {
  static const Stored s = store(4, 2, 8192, 60000);  // shards of 8 chunks
  const FaultCase& c = GetParam();
  Read r = reconstruct(s, 0, 60000, c.offers);
  EXPECT_EQ(r.err, c.want) << r.err.Message();
  if (!c.want) {
    EXPECT_EQ(r.data, s.data);
  }
  // Checked for failing cases too: whatever came out before the error must be a prefix of the
  // object.
  EXPECT_EQ(r.data, s.data.substr(0, r.data.size()));  // never a wrong byte
  // Covers spares that were never needed as well as streams that broke. The closing may finish
  // after the reader has ended, hence the polling.
  EXPECT_TRUE(eventually([&] {
    for (auto& stream : r.streams) {
      if (!stream->closed()) return false;
    }
    return true;
  }));
}

const vorerero::Error kNone;
// The stream delivers its first n bytes, then each further read fails with ErrStreamBroken.
ShardStream::Options failAt(size_t n) { return {.failAt = n}; }

// Six shards with k = 4 survive two losses, while a third leaves three and must fail. Offset 5000
// lies inside the third 2,048-byte chunk, so a shard is lost partway through a chunk. The cut at
// 4096 falls exactly after two chunks, so no partial chunk gives it away.
INSTANTIATE_TEST_SUITE_P(
    K4M2, ReconstructFaultTest,
    ::testing::Values(FaultCase{"DataShardFailsMidway", {{0, failAt(5000)}, {1}, {2}, {3}, {4}, {5}}, kNone},
                      FaultCase{"TwoFailButMIsTwo", {{0, failAt(100)}, {1}, {2, failAt(9000)}, {3}, {4}, {5}}, kNone},
                      FaultCase{"ShortStreamIsReplaced", {{1, {}, 4096}, {0}, {2}, {3}, {4}, {5}}, kNone},
                      FaultCase{"MPlusOneFail",
                                {{0, failAt(6000)}, {1, failAt(6000)}, {2, failAt(6000)}, {3}, {4}, {5}},
                                ErrTooFewShards},
                      FaultCase{"FewerThanKOffered", {{0}, {1}, {5}}, ErrTooFewShards},
                      FaultCase{"QueueRunsDryAfterAFailure", {{0}, {1}, {2, failAt(3000)}, {3}}, ErrTooFewShards},
                      FaultCase{"NothingOffered", {}, ErrTooFewShards}),
    [](const auto& info) { return std::string(info.param.name); });

// Where k is not above m, k streams cut short still leave k whole ones: a
// short stream is lost like a failed one, not the end of the data.
TEST(ReconstructTest, ShortStreamsAreReplacedWhenKIsSmall) {
  struct shape {
    int64_t k, m;
    std::vector<Offer> offers;
  };
  // Each shape offers exactly k whole streams after the cut ones. A cut at 0 gives a stream that
  // ends on its first read.
  for (const shape& c : {shape{1, 1, {{0, {}, 1000}, {1}}}, shape{1, 2, {{0, {}, 0}, {1, {}, 2500}, {2}}},
                         shape{2, 2, {{0, {}, 100}, {1, {}, 5000}, {2}, {3}}}}) {
    const Stored s = store(c.k, c.m, 2048 * c.k, 20000);
    Read r = reconstruct(s, 0, 20000, c.offers);
    EXPECT_FALSE(r.err) << c.k << "+" << c.m << ": " << r.err.Message();
    EXPECT_EQ(r.data, s.data) << c.k << "+" << c.m;
  }
}

// A seeded sweep over geometries (k = 1 included, parity-only too), object
// sizes around stripe boundaries, ranges and read sizes, with streams that
// fail or are cut short: the output is always a prefix of the range, and
// whole when k streams stay sound.
TEST(ReconstructTest, SweepNeverDeliversAWrongByte) {
  // The fixed seed makes a failing iteration repeatable with the same standard library; the
  // distributions and the shuffle may give other values under another one. Adding or reordering
  // draws changes all later iterations.
  std::mt19937_64 rng(12345);
  auto rnd = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  for (int iter = 0; iter < 200; ++iter) {
    const int64_t k = rnd(1, 4), m = rnd(1, 3);
    const bool discard = k > 1 && rnd(0, 4) == 0;
    auto p = plugins::newKolviCoder(k, m, Profile::kBalanced, k * rnd(16, 300), discard);
    if (!p) continue;  // a payload too small for the angle step
    const int64_t stripe = k * (*p)->ChunkSizes()[0];
    // About one object in seven has 0 to 2 bytes, to hit the empty and nearly empty cases often.
    const int64_t size = rnd(0, 6) == 0 ? rnd(0, 2) : rnd(0, 7 * stripe);
    Stored s{Coder(*p, discard), pattern(size, iter), {}, {}};
    std::vector<Shard> shards =
        s.coder.Encode(Context::Background(),
                       std::make_unique<ShardStream>(s.data, ShardStream::Options{.step = size_t(rnd(1, 3 * stripe))}));
    for (auto& out : testing::readShards(shards, rnd(1, 500))) s.shards.push_back(std::move(out.data));
    for (const Shard& sh : shards) s.indexes.push_back(sh.Index);

    const int64_t start = rnd(0, size), end = rnd(start, size);
    const int64_t want = end - start;
    std::vector<size_t> order(s.shards.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    // Truncating the shuffled order gives a random subset in random order. One time in six its
    // size is arbitrary and may fall below k; otherwise at least k shards are offered.
    order.resize(rnd(0, 5) == 0 ? rnd(0, order.size()) : rnd(std::min<int64_t>(k, order.size()), order.size()));
    std::vector<Offer> offers;
    int64_t sound = 0;
    for (size_t i : order) {
      Offer o{i, {.step = size_t(rnd(1, 2 * stripe))}};
      // Fault offsets are drawn from the whole shard, while the stream holds just the range's
      // bytes. A fault may therefore lie past the end and never strike, so sound is a lower bound
      // on the usable streams.
      const size_t bytes = s.shards[i].size();  // at least what the range needs
      // An empty shard counts as sound, because rnd(0, bytes - 1) would be called with an upper
      // bound below the lower one.
      const int64_t fault = bytes == 0 ? 2 : rnd(0, 4);
      if (fault == 0) {
        o.options.failAt = rnd(0, bytes - 1);
      } else if (fault == 1) {
        o.truncateAt = rnd(0, bytes - 1);
      } else {
        ++sound;
      }
      offers.push_back(o);
    }
    Read r = reconstruct(s, start, end, offers, Context::Background(), rnd(1, 3 * stripe));
    const std::string wanted = s.data.substr(start, want);
    // Output longer than the range fails here too, since substr then returns the shorter wanted
    // string.
    ASSERT_EQ(r.data, wanted.substr(0, r.data.size())) << iter;
    // Nothing is asserted in the other direction: with fewer sound streams the read may still
    // succeed.
    if (sound >= k) {
      EXPECT_FALSE(r.err) << iter << ": " << r.err.Message();
      EXPECT_EQ(r.data.size(), wanted.size()) << iter;
    }
  }
}

TEST(ReconstructTest, ARangePastTheStoredDataDeliversNothingUnstored) {
  const Stored s = store(4, 2, 8192, 10000);  // two stripes stored
  Read r = reconstruct(s, 0, 50000, all(s));
  EXPECT_TRUE(r.err);
  // Two stripes of 8,192 bytes are the limit, so bytes past the object's 10,000 are tolerated up
  // to the end of its last stripe.
  EXPECT_LE(r.data.size(), 16384u);
  EXPECT_EQ(r.data.substr(0, 10000), s.data.substr(0, std::min<size_t>(10000, r.data.size())));
}

TEST(ReconstructTest, RefusesAnInvertedRange) {
  const Stored s = store(2, 1, 8, 40);
  // The queue is neither filled nor closed: the refusal has to come from Reconstruct itself,
  // before any read.
  auto reader = s.coder.Reconstruct(Context::Background(), std::make_shared<Chan<Shard>>(), 7, 3);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().Message(), "tarnel: invalid data range, range={7 3}");
}

// Offers the given streams over whole shards and closes the queue.
std::shared_ptr<Chan<Shard>> offer(const Stored& s, const std::vector<Offer>& offers,
                                   std::vector<std::shared_ptr<ShardStream>>& streams) {
  auto queue = std::make_shared<Chan<Shard>>(offers.size());
  for (const Offer& o : offers) {
    // Unlike reconstruct, this offers the shard from its first byte to its last, so it suits reads
    // of the whole object.
    streams.push_back(std::make_shared<ShardStream>(s.shards[o.shard], o.options));
    EXPECT_FALSE(queue->Send({s.indexes[o.shard], streams.back()}));
  }
  queue->Close();
  return queue;
}

bool allClosed(const std::vector<std::shared_ptr<ShardStream>>& streams) {
  for (auto& stream : streams) {
    if (!stream->closed()) return false;
  }
  return true;
}

TEST(ReconstructTest, CancellingEndsTheReaderAndClosesTheStreams) {
  const Stored s = store(2, 1, 2048, 100000);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::shared_ptr<ShardStream>> streams;
  // Each shard holds about 50,000 bytes, so the hang at 20,000 comes in the middle of the data.
  auto queue = offer(s, {{0, {.hangAt = 20000}}, {1, {.hangAt = 20000}}, {2, {.hangAt = 20000}}}, streams);
  auto reader = s.coder.Reconstruct(ctx, queue, 0, 100000);
  ASSERT_TRUE(reader.has_value());
  // Declared after streams, so it is joined before they are destroyed. It waits while this thread
  // keeps reading below.
  std::jthread canceller([&, cancel = cancel] {
    // Both workers wait in a read that only the end of the context ends.
    while (streams[0]->position() < 20000 || streams[1]->position() < 20000) std::this_thread::yield();
    cancel();
  });
  auto out = testing::readToEnd(**reader, 4096);
  // A hanging ShardStream read returns ErrClosedPipe once closed; the reader must report the
  // cancellation instead.
  EXPECT_EQ(out.err, ErrOperationCanceled);
  EXPECT_EQ(out.data, s.data.substr(0, out.data.size()));
  EXPECT_TRUE(eventually([&] { return allClosed(streams); }));
}

TEST(ReconstructTest, AFailedReadClosesItsStreamsAtOnce) {
  const Stored s = store(2, 1, 2048, 100000);
  // Two streams break; the third hangs, and only the reconstruction can end
  // it: the context lives on and the reader is not closed.
  std::vector<std::shared_ptr<ShardStream>> streams;
  auto queue = offer(s, {{0, failAt(0)}, {1, failAt(0)}, {2, {.hangAt = 0}}}, streams);
  auto reader = s.coder.Reconstruct(Context::Background(), queue, 0, 100000);
  ASSERT_TRUE(reader.has_value());
  char buf[16];
  // Both failures come at offset 0, so with k = 2 and one stream left no data can precede the
  // error.
  auto n = (*reader)->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), ErrTooFewShards);
  EXPECT_TRUE(eventually([&] { return allClosed(streams); }));
}

TEST(ReconstructTest, AnAbandonedReaderLeavesNoWorkerOrStreamBehind) {
  // The object spans 128 stripes, so a single 4,096-byte read leaves most of it undelivered when
  // the reader is dropped.
  const Stored s = store(4, 2, 8192, 1 << 20);
  ASSERT_TRUE(eventually([] { return LiveWorkers() == 0; }));  // earlier tests' workers
  // The first pass ends by Close alone, the second by cancelling the context and then closing.
  for (bool cancelFirst : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::vector<std::shared_ptr<ShardStream>> streams;
    auto queue = offer(s, all(s), streams);
    auto reader = s.coder.Reconstruct(ctx, queue, 0, 1 << 20);
    ASSERT_TRUE(reader.has_value());
    std::string buf(4096, '\0');
    ASSERT_TRUE((*reader)->Read(buf).has_value());  // a little, then the consumer goes away
    if (cancelFirst) cancel();
    ASSERT_FALSE((*reader)->Close());
    reader->reset();
    // A worker stops counting as live after its function has returned and its captures are
    // destroyed. Once the count is 0 the streams can be checked directly, without polling.
    EXPECT_TRUE(eventually([&] { return LiveWorkers() == 0; })) << LiveWorkers();
    EXPECT_TRUE(allClosed(streams));
    cancel();
  }
}

}  // namespace
}  // namespace tarnel
