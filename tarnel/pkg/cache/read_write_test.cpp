#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pkg/base/digest.h"
#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/testing/cluster.h"
#include "tarnel/pkg/cache/testing/fake_node.h"
#include "tarnel/pkg/tarnel/coder.h"
#include "tarnel/pkg/tarnel/errors.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"
#include "tarnel/pkg/tarnel/testing/wait.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache {
namespace {

using tarnel::testing::eventually;
using tarnel::testing::pattern;
using testing::Cluster;
using testing::MustWrite;
using testing::Source;
using testing::StartCluster;
using vorerero::Context;
using vorerero::UUID;
namespace errors = vorerero::errors;

vorerero::Result<std::string> readRange(Cluster& c, const UUID& key, Range r, int64_t* count = nullptr) {
  auto got = c.client->Read(Context::Background(), key, r);
  if (!got) return vorerero::Unexpected(got.error());
  if (count) *count = got->Count;
  return vorerero::io::ReadAll(*got->Reader);
}

struct Shape {
  const char* name;
  int64_t k, m;
  bool discard;
};

class RoundTripTest : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTripTest, WriteThenReadWholeAndRanges) {
  const Shape& s = GetParam();
  Cluster c = StartCluster(s.k, s.m, s.discard);
  // Below 64 KiB per data shard an object is one stripe; above, many. One
  // that fills its stripe exactly is known to be one only by the read after.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t(1000 * s.k), size_t(4096 * s.k), size_t(65535 * s.k), size_t{300} * 1024 * s.k}) {
    const std::string data = pattern(size, static_cast<unsigned>(size));
    const UUID key = MustWrite(c, data);
    int64_t count = -1;
    auto whole = readRange(c, key, {0, -1}, &count);
    ASSERT_TRUE(whole.has_value()) << size << ": " << whole.error().Message();
    EXPECT_EQ(count, static_cast<int64_t>(size));
    EXPECT_EQ(*whole, data) << size;
    if (size < 300) continue;
    for (Range r : {Range{100, 300}, Range{static_cast<int64_t>(size) - 7, static_cast<int64_t>(size)},
                    Range{static_cast<int64_t>(size / 3), static_cast<int64_t>(size / 2) + 1}}) {
      auto part = readRange(c, key, r, &count);
      ASSERT_TRUE(part.has_value()) << part.error().Message();
      EXPECT_EQ(count, r.End - r.Start);
      EXPECT_EQ(*part, data.substr(r.Start, r.End - r.Start)) << size << " " << r.String();
    }
  }
}

TEST_P(RoundTripTest, ReadsSurviveMNodesDown) {
  const Shape& s = GetParam();
  const std::string data = pattern(200000, 3);
  for (bool fromTheFront : {true, false}) {
    Cluster c = StartCluster(s.k, s.m, s.discard);
    const UUID key = MustWrite(c, data);
    for (int64_t i = 0; i < s.m; ++i) c.node(fromTheFront ? i : s.k + s.m - 1 - i).Stop();
    auto got = readRange(c, key, {0, -1});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, data);
    c.node(fromTheFront ? s.m : 0).Stop();  // one more: below k
    auto none = readRange(c, key, {0, -1});
    EXPECT_FALSE(none.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, RoundTripTest,
                         ::testing::Values(Shape{"Two", 1, 1, false}, Shape{"Three", 2, 1, false},
                                           Shape{"Six", 4, 2, false}, Shape{"SixParityOnly", 4, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Produces n pseudo-random bytes without holding them, hashing what it gives
// into a digest of the caller's (the write drops the source when done).
class patternSource final : public vorerero::io::ReadCloser {
 public:
  patternSource(size_t n, vorerero::digest::Hasher& hash) : left_(n), hash_(hash) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), left_);
    for (size_t i = 0; i < n; ++i) {
      x_ = x_ * 6364136223846793005ULL + 1442695040888963407ULL;
      buf[i] = static_cast<char>(x_ >> 56);
    }
    hash_.Update(std::string_view(buf.data(), n));
    left_ -= n;
    return n;
  }
  vorerero::Error Close() override { return {}; }

 private:
  size_t left_;
  uint64_t x_ = 1;
  vorerero::digest::Hasher& hash_;
};

TEST(ReadWriteTest, HundredMiBThroughSixNodes) {
  Cluster c = StartCluster(4, 2);
  const size_t size = size_t{100} << 20;
  vorerero::digest::Hasher sent(vorerero::digest::Algorithm::kSHA256);
  KeyResult w = c.client->Write(Context::Background(), std::make_unique<patternSource>(size, sent), size);
  ASSERT_FALSE(w.Err) << w.Err.Message();
  const std::string written = sent.Sum();
  c.node(1).Stop();  // and rebuilt from parity on the way back
  auto r = c.client->Read(Context::Background(), w.Key, {0, -1});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  vorerero::digest::Hasher h(vorerero::digest::Algorithm::kSHA256);
  auto n = vorerero::io::Copy(h, *r->Reader);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, static_cast<int64_t>(size));
  EXPECT_EQ(h.Sum(), written);
}

// The outcome of a write by the number of nodes that stored their shard.
struct OutcomeCase {
  const char* name;
  int64_t k, m, stopped;
  vorerero::Error want;
  bool keyBack;
};

class WriteOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(WriteOutcomeTest, WithNodesStopped) {
  const OutcomeCase& c = GetParam();
  Cluster cl = StartCluster(c.k, c.m);
  for (int64_t i = 0; i < c.stopped; ++i) cl.node(i).Stop();
  const std::string data = pattern(70000);
  KeyResult w = cl.client->Write(Context::Background(), Source(data), static_cast<int64_t>(data.size()));
  if (c.want) {
    EXPECT_TRUE(errors::Is(w.Err, c.want)) << w.Err.Message();
    EXPECT_NE(errors::As<NodesError>(w.Err), nullptr);
  } else {
    EXPECT_FALSE(w.Err) << w.Err.Message();
  }
  EXPECT_EQ(!w.Key.IsNil(), c.keyBack);
  if (c.keyBack && !errors::Is(w.Err, ErrPartialRollback)) {
    auto got = readRange(cl, w.Key, {0, -1});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, data);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, WriteOutcomeTest,
                         ::testing::Values(OutcomeCase{"Ok", 2, 2, 0, {}, true},
                                           OutcomeCase{"Degraded", 2, 2, 1, ErrObjectDegraded, true},
                                           OutcomeCase{"NoRedundancy", 2, 2, 2, ErrObjectNoRedundancy, true},
                                           // One stored: rolled back, but the stopped nodes cannot remove.
                                           OutcomeCase{"BelowKPartialRollback", 2, 2, 3, ErrPartialRollback, true},
                                           OutcomeCase{"NoneStored", 2, 2, 4, ErrObjectUnavailable, false}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<UUID> keysOf(Cluster& c, size_t node) {
  auto l = c.client->List(Context::Background());
  return l.Slots[node].value_or(std::vector<UUID>{});
}

TEST(WriteOutcomeTest, BelowKIsRemovedAgain) {
  Cluster c = StartCluster(2, 1);
  node::Faults fail;
  fail.failing = {"WriteData"};
  c.node(1).SetFaults(fail);
  c.node(2).SetFaults(fail);
  KeyResult w = c.client->Write(Context::Background(), Source("x"), 1);
  EXPECT_TRUE(w.Key.IsNil());
  EXPECT_TRUE(errors::Is(w.Err, ErrObjectUnavailable)) << w.Err.Message();
  EXPECT_TRUE(keysOf(c, 0).empty());  // node 0 had stored its shard

  fail.failing = {"WriteData", "Remove"};
  c.node(0).SetFaults({.failing = {"Remove"}});
  c.node(1).SetFaults(fail);
  w = c.client->Write(Context::Background(), Source("x"), 1);
  EXPECT_FALSE(w.Key.IsNil());
  EXPECT_TRUE(errors::Is(w.Err, ErrPartialRollback)) << w.Err.Message();
}

TEST(WriteOutcomeTest, NothingStoredRemovesNothing) {
  Cluster c = StartCluster(2, 1);
  for (size_t i = 0; i < 3; ++i) c.node(i).SetFaults({.failing = {"Write", "Remove"}});
  KeyResult w = c.client->Write(Context::Background(), Source("x"), 1);
  EXPECT_TRUE(w.Key.IsNil());
  // A removal would have failed everywhere and made this a partial rollback.
  EXPECT_TRUE(errors::Is(w.Err, ErrObjectUnavailable)) << w.Err.Message();
}

// Cancels its context once the whole object has been read from it.
class cancellingSource final : public vorerero::io::ReadCloser {
 public:
  cancellingSource(std::string data, vorerero::CancelFunc cancel) : r_(std::move(data)), cancel_(std::move(cancel)) {}
  vorerero::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_.Read(buf);
    if (n && *n == 0) cancel_();
    return n;
  }
  vorerero::Error Close() override { return {}; }

 private:
  vorerero::io::StringReader r_;
  vorerero::CancelFunc cancel_;
};

TEST(WriteOutcomeTest, AWriteWhoseContextEndsIsRemovedAgain) {
  Cluster c = StartCluster(2, 1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  KeyResult w = c.client->Write(ctx, std::make_unique<cancellingSource>(pattern(3000), cancel), 3000);
  EXPECT_TRUE(w.Key.IsNil());
  EXPECT_TRUE(errors::Is(w.Err, ErrObjectUnavailable)) << w.Err.Message();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(keysOf(c, i).empty()) << i;
}

// Every node holds its answer back (for longer than any test runs, and the
// idle timeout as long) when the caller's context ends on another thread:
// a one-stripe write and a removal, whose calls are all in flight from the
// caller's thread, end with it, and the write leaves nothing stored; so
// does a removal whose context had ended already.
TEST(WriteOutcomeTest, ACallerGoneWhileEveryNodeHoldsItsAnswerEndsTheCalls) {
  Cluster c = StartCluster(2, 1, false, {}, {.NodeIdleTimeout = std::chrono::hours(1)});
  auto holdAnswers = [&](bool hold) {
    for (size_t i = 0; i < 3; ++i) c.node(i).SetFaults({.slow = hold ? std::chrono::hours(1) : std::chrono::hours(0)});
  };
  const UUID stored = MustWrite(c, pattern(5000));
  for (bool write : {true, false}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    holdAnswers(true);
    std::jthread caller([&, cancel = cancel] {
      // A held write is an open stream, so the write's calls are all held
      // before its rollback is let through (calls held stay held). A held
      // removal shows nowhere: however far it got, it is held or cancelled.
      if (write) {
        EXPECT_TRUE(eventually(
            [&] { return c.node(0).ActiveStreams() + c.node(1).ActiveStreams() + c.node(2).ActiveStreams() == 3; }));
        holdAnswers(false);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      cancel();
    });
    if (write) {
      KeyResult w = c.client->Write(ctx, Source(pattern(5000)), 5000);
      EXPECT_TRUE(w.Key.IsNil());
      EXPECT_TRUE(errors::Is(w.Err, ErrObjectUnavailable)) << w.Err.Message();
    } else {
      vorerero::Error removed = c.client->Remove(ctx, stored);
      EXPECT_TRUE(errors::Is(removed, ErrObjectUnavailable)) << removed.Message();
    }
    caller.join();
    holdAnswers(false);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(keysOf(c, i), std::vector<UUID>{stored}) << write << " " << i;
  }
  // A context that ended before the removal started: cancelled before the
  // calls exist.
  auto [ended, end] = Context::WithCancel(Context::Background());
  end();
  vorerero::Error removed = c.client->Remove(ended, stored);
  EXPECT_TRUE(errors::Is(removed, ErrObjectUnavailable)) << removed.Message();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(keysOf(c, i), std::vector<UUID>{stored}) << i;
  EXPECT_FALSE(c.client->Remove(Context::Background(), stored));
}

TEST(WriteOutcomeTest, ASourceOfTheWrongLengthLosesEveryShard) {
  // 200,000 bytes make 49 stripes of 4,096; these sources make 25 and 74.
  // 5,000 bytes make one stripe; a source of 16 stripes must not make the
  // write wait on shards that are not at hand.
  struct wrongLength {
    int64_t declared;
    size_t actual;
  };
  for (auto [declared, actual] : {wrongLength{200000, 100000}, wrongLength{200000, 300000}, wrongLength{5000, 40000}}) {
    Cluster c = StartCluster(2, 1);
    KeyResult w = c.client->Write(Context::Background(), Source(pattern(actual)), declared);
    EXPECT_TRUE(w.Key.IsNil());
    EXPECT_TRUE(errors::Is(w.Err, ErrObjectUnavailable)) << w.Err.Message();
    const NodesError* nodes = errors::As<NodesError>(w.Err);
    ASSERT_NE(nodes, nullptr);
    for (const vorerero::Error& e : nodes->Errors) {
      const RpcError* rpc = errors::As<RpcError>(e);
      ASSERT_NE(rpc, nullptr) << e.Message();
      EXPECT_EQ(rpc->code, Code::kDataLoss);
      EXPECT_NE(rpc->message.find("error: cache: invalid shard size"), std::string::npos) << rpc->message;
      EXPECT_EQ(rpc->message.substr(0, 11), "objectKey: ");
    }
  }
}

TEST(ReadTest, AnUnknownKeyIsUnavailable) {
  Cluster c = StartCluster(2, 1);
  auto got = c.client->Read(Context::Background(), UUID::NewRandom(), {0, -1});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrObjectUnavailable));
  auto bad = c.client->Read(Context::Background(), MustWrite(c, "abc"), {2, 1});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "tarnel: invalid data range, range={2 1}");
}

// One node's stream, read directly.
vorerero::Result<std::string> readNode(Cluster& c, size_t i, const UUID& key) {
  auto n = detail::dialNode(c.node(i).Address(), nullptr);
  if (!n) return vorerero::Unexpected(n.error());
  auto r = (*n)->read(Context::Background(), key, {0, -1});
  if (!r) return vorerero::Unexpected(r.error());
  return vorerero::io::ReadAll(*r->reader);
}

TEST(ReadTest, ACorruptedBodyIsDetectedAndTheShardRebuilt) {
  Cluster c = StartCluster(2, 1);
  const std::string data = pattern(300000);
  const UUID key = MustWrite(c, data);
  c.node(0).SetFaults({.corruptBody = true});
  auto direct = readNode(c, 0, key);
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(errors::Is(direct.error(), ErrDataCorruption));
  EXPECT_EQ(direct.error().Message(), "cache: data corruption / cache: invalid data hashsum");
  auto got = readRange(c, key, {0, -1});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, data);
  c.node(1).SetFaults({.corruptBody = true});  // more than m
  EXPECT_FALSE(readRange(c, key, {0, -1}).has_value());
}

// An object of one stripe read with its size is gathered whole from the
// calling thread, with no worker: any range, also when a node is down or
// sends a damaged body or none (the data is rebuilt from the other shards).
// A wrong size only costs the attempt: the streaming read answers.
TEST(ReadTest, AnObjectOfOneStripeReadWithItsSizeIsGatheredWhole) {
  struct fault {
    const char* name;
    node::Faults f;
  };
  const std::vector<fault> faults{
      {"none", {}}, {"down", {.down = true}}, {"corrupt", {.corruptBody = true}}, {"headless", {.headless = true}}};
  for (const Shape& shape : {Shape{"2+1", 2, 1, false}, Shape{"1+2", 1, 2, false}, Shape{"2+2 parity", 2, 2, true}}) {
    Cluster c = StartCluster(shape.k, shape.m, shape.discard);
    const std::string data = pattern(5000);
    const UUID key = MustWrite(c, data);
    for (const fault& f : faults) {
      c.node(0).SetFaults(f.f);
      for (Range r : {Range{0, -1}, Range{100, 4000}, Range{4999, -1}, Range{5000, 5000}}) {
        const std::string want = data.substr(r.Start, (r.End == -1 ? 5000 : r.End) - r.Start);
        const std::string what = std::string(shape.name) + " " + f.name + " " + std::to_string(r.Start);
        for (int64_t size : {int64_t{5000}, int64_t{4000}}) {
          const int64_t before = WorkGiven();
          auto got = c.client->Read(Context::Background(), key, r, size);
          ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Message();
          EXPECT_EQ(got->Count, static_cast<int64_t>(want.size())) << what;
          auto all = vorerero::io::ReadAll(*got->Reader);
          ASSERT_TRUE(all.has_value()) << what << ": " << all.error().Message();
          EXPECT_TRUE(*all == want) << what << " size " << size;
          if (size == 5000) {
            EXPECT_EQ(WorkGiven(), before) << what;
          }
        }
      }
    }
    c.node(0).SetFaults({});
  }
}

// Shards of many bodies each (every one checked against its hashsum in
// turn): a stream cut short after its first body or damaged in every body
// is left out, and the object is still read whole from the other shards.
TEST(ReadTest, AWholeReadChecksEveryBodyAndLeavesOutAShortShard) {
  struct fault {
    const char* name;
    node::Faults f;
  };
  const std::vector<fault> faults{
      {"none", {}}, {"early close", {.earlyClose = true}}, {"corrupt", {.corruptBody = true}}};
  for (const Shape& shape : {Shape{"2+1", 2, 1, false}, Shape{"1+2", 1, 2, false}}) {
    Cluster c = StartCluster(shape.k, shape.m, false, {.maxBlock = 4096});
    // Below 64 KiB per data shard: one stripe, some 15 bodies per shard.
    const int64_t size = 60000 * shape.k;
    const std::string data = pattern(static_cast<size_t>(size), 7);
    const UUID key = MustWrite(c, data);
    for (const fault& f : faults) {
      c.node(0).SetFaults(f.f);
      const std::string what = std::string(shape.name) + " " + f.name;
      const int64_t before = WorkGiven();
      auto got = c.client->Read(Context::Background(), key, {0, -1}, size);
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().Message();
      auto all = vorerero::io::ReadAll(*got->Reader);
      ASSERT_TRUE(all.has_value()) << what << ": " << all.error().Message();
      EXPECT_TRUE(*all == data) << what;
      EXPECT_EQ(WorkGiven(), before) << what;
    }
    c.node(0).SetFaults({});
  }
}

// At and past the object's ends the whole read answers as the streaming
// read does: the same bytes, or the same refusal; so does a key no node has.
TEST(ReadTest, AWholeReadAnswersRangesAtTheEndsAsTheStreamingReadDoes) {
  Cluster c = StartCluster(2, 1);
  const std::string data = pattern(5000);
  UUID key = MustWrite(c, data);
  auto outcome = [&](Range r, int64_t size) {
    auto got = c.client->Read(Context::Background(), key, r, size);
    if (!got) return "refused: " + got.error().Message();
    auto all = vorerero::io::ReadAll(*got->Reader);
    std::string s = "count " + std::to_string(got->Count) + ": ";
    return s + (all ? "data of " + std::to_string(all->size()) + " bytes, hash " +
                          std::to_string(std::hash<std::string>{}(*all))
                    : "failed: " + all.error().Message());
  };
  for (Range r : {Range{0, -1}, Range{4999, -1}, Range{5000, -1}, Range{5001, -1}, Range{6000, -1}, Range{0, 5000},
                  Range{0, 5001}, Range{4999, 5000}, Range{5000, 5000}, Range{5001, 5001}, Range{6000, 7000}}) {
    EXPECT_EQ(outcome(r, 5000), outcome(r, -1)) << r.String();
  }
  key = UUID::NewRandom();
  EXPECT_EQ(outcome({0, -1}, 5000), "refused: " + ErrObjectUnavailable.Message());
}

// A coder that discards its data shards stores parity only: a node that
// offers a data shard of such an object holds no bytes of it, in the
// whole read as in the streaming one.
TEST(ReadTest, AWholeReadTakesNoDataShardOfACoderThatDiscardsThem) {
  auto plugin = plugins::NewKolviPlugin(2, 2, kolvi::Profile::kBalanced);
  const std::string data = pattern(5000);
  auto coder = NewCoderWithSize(*plugin, 5000, true);
  ASSERT_TRUE(coder.has_value()) << coder.error().Message();
  auto meta = coder->Metadata();
  ASSERT_TRUE(meta.has_value());
  bool whole = false;
  std::vector<Shard> shards = coder->Encode(Context::Background(), Source(data), whole);
  ASSERT_TRUE(whole);
  ASSERT_FALSE(shards.empty());
  ASSERT_EQ(shards[0].Index, 2);  // the first parity
  auto parity = vorerero::io::ReadAll(*shards[0].Reader);
  ASSERT_TRUE(parity.has_value());
  for (size_t i = 1; i < shards.size(); ++i) (void)shards[i].Reader->Close();
  // One parity shard, and the two data shards of the right length but not
  // of this object: too few shards either way.
  const int64_t c0 = coder->plugin()->ChunkSizes()[0];
  std::vector<std::shared_ptr<detail::CacheNode>> nodes;
  nodes.push_back(std::make_shared<testing::FakeNode>(
      ShardInfo{*meta, 5000, 2, static_cast<int64_t>(parity->size()), 4096}, *parity));
  for (int i = 0; i < 2; ++i) {
    nodes.push_back(std::make_shared<testing::FakeNode>(ShardInfo{*meta, 5000, i, c0, 4096},
                                                        pattern(static_cast<size_t>(c0), 9 + i)));
  }
  auto client = std::make_shared<Client>(plugin, true, nodes, "");
  for (int64_t size : {int64_t{5000}, int64_t{-1}}) {
    auto got = client->Read(Context::Background(), UUID::NewRandom(), {0, -1}, size);
    if (!got) continue;
    auto all = vorerero::io::ReadAll(*got->Reader);
    EXPECT_FALSE(all.has_value() && *all != data) << size << ": bytes not of the object";
    EXPECT_FALSE(all.has_value()) << size;
  }
}

TEST(ReadTest, AStreamWithoutHeadIsRefused) {
  Cluster c = StartCluster(2, 1);
  const std::string data = pattern(5000);
  const UUID key = MustWrite(c, data);
  c.node(2).SetFaults({.headless = true});
  auto direct = readNode(c, 2, key);
  ASSERT_FALSE(direct.has_value());
  const RpcError* rpc = errors::As<RpcError>(direct.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, Code::kFailedPrecondition);
  EXPECT_EQ(rpc->message, "objectKey: " + key.String() + ", error: cache: wrong rpc message");
  EXPECT_EQ(*readRange(c, key, {0, -1}), data);
}

TEST(EarlyCloseTest, AShortReadStreamIsReplaced) {
  Cluster c = StartCluster(2, 1, false, {.maxBlock = 4096});
  const std::string data = pattern(1 << 20);
  const UUID key = MustWrite(c, data);
  c.node(0).SetFaults({.earlyClose = true});
  auto got = readRange(c, key, {0, -1});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, data);
}

TEST(EarlyCloseTest, AWriteStreamEndedEarlyIsLost) {
  Cluster c = StartCluster(2, 1, false, {.maxBlock = 4096});
  c.node(2).SetFaults({.earlyClose = true});
  // The send that fails: the shard is far larger than what HTTP/2 flow
  // control lets the client buffer on loopback, so the byte count shows the
  // loss (a small shard is caught by InfoShard instead, test below).
  constexpr int64_t kSize = int64_t{1} << 24;
  KeyResult w = c.client->Write(Context::Background(), Source(pattern(kSize)), kSize);
  EXPECT_TRUE(errors::Is(w.Err, ErrObjectNoRedundancy)) << w.Err.Message();
  const NodesError* nodes = errors::As<NodesError>(w.Err);
  ASSERT_NE(nodes, nullptr);
  const RpcError* rpc = errors::As<RpcError>(nodes->Errors[2]);
  ASSERT_NE(rpc, nullptr) << nodes->Errors[2].Message();
  EXPECT_EQ(rpc->code, Code::kDataLoss);  // the node said OK; the client counted
  EXPECT_EQ(rpc->message, "objectKey: " + w.Key.String() + ", error: cache: invalid shard size");
}

// A node's OK to WriteData does not say it stored anything: one that answers
// before reading a small shard has let flow control take every send, and
// one that drops the data takes every body. Neither counts as stored.
TEST(EarlyCloseTest, AnOkWithoutTheShardIsNotCountedAsStored) {
  for (bool early : {true, false}) {
    Cluster c = StartCluster(2, 1, false, {.maxBlock = 4096});
    node::Faults f;
    (early ? f.earlyClose : f.dropWrites) = true;
    c.node(2).SetFaults(f);
    const std::string data = pattern(40000);  // shards of 20 KiB: five blocks
    KeyResult w = c.client->Write(Context::Background(), Source(data), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(errors::Is(w.Err, ErrObjectNoRedundancy)) << early << ": " << w.Err.Message();
    const NodesError* nodes = errors::As<NodesError>(w.Err);
    ASSERT_NE(nodes, nullptr) << early;
    const RpcError* rpc = errors::As<RpcError>(nodes->Errors[2]);
    ASSERT_NE(rpc, nullptr) << early << ": " << nodes->Errors[2].Message();
    EXPECT_EQ(rpc->code, Code::kDataLoss) << early;
    ASSERT_TRUE(c.nodes->Heal().ok()) << early;
    EXPECT_EQ(*readRange(c, w.Key, {0, -1}), data);
  }
}

// An object of one stripe is coded on the caller's thread and its shards
// go to every node at once from there; a removal likewise. A larger one
// takes workers (the control that the count sees them).
TEST(LeakTest, AnObjectOfOneStripeIsWrittenAndRemovedWithoutWorkers) {
  Cluster c = StartCluster(2, 1);
  for (bool small : {true, false}) {
    const std::string data = pattern(small ? 5000 : size_t{8} << 20);
    const int64_t before = WorkGiven();
    KeyResult w = c.client->Write(Context::Background(), Source(data), static_cast<int64_t>(data.size()));
    ASSERT_FALSE(w.Err) << small << ": " << w.Err.Message();
    EXPECT_FALSE(c.client->Remove(Context::Background(), w.Key)) << small;
    if (small) {
      EXPECT_EQ(WorkGiven(), before);
    } else {
      EXPECT_GT(WorkGiven(), before);
    }
    auto gone = c.client->Read(Context::Background(), w.Key, {0, -1});
    EXPECT_FALSE(gone.has_value() && vorerero::io::ReadAll(*gone->Reader).has_value()) << small;
  }
}

// Writes and reads run on the workers' threads, which are started when
// every one is busy and kept: once warm, a call starts no thread.
TEST(LeakTest, CallsReuseTheWorkersThreads) {
  Cluster c = StartCluster(2, 1);
  const std::vector<std::string> objects{pattern(5000), pattern(size_t{1} << 20)};
  auto round = [&] {
    for (const std::string& data : objects) {
      const UUID key = MustWrite(c, data);
      EXPECT_EQ(*readRange(c, key, {0, -1}), data);
      EXPECT_FALSE(c.client->Remove(Context::Background(), key));
      // Every worker idle again before the next call.
      ASSERT_TRUE(eventually([] { return LiveWorkers() == 0; })) << LiveWorkers();
    }
  };
  round();
  const int64_t warm = WorkerThreadsStarted();
  for (int i = 0; i < 10; ++i) round();
  EXPECT_EQ(WorkerThreadsStarted(), warm);
}

TEST(LeakTest, AnAbandonedReadLeavesNoWorkerOrStreamBehind) {
  Cluster c = StartCluster(4, 2);
  const size_t size = size_t{16} << 20;
  const UUID key = MustWrite(c, pattern(size));
  ASSERT_TRUE(eventually([] { return LiveWorkers() == 0; }));
  for (bool closeOnly : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto r = c.client->Read(ctx, key, {0, -1});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::string buf(1 << 20, '\0');
    auto n = vorerero::io::ReadFull(*r->Reader, buf);  // 1 MiB of 16, then the client goes away
    ASSERT_TRUE(n.has_value());
    if (closeOnly) {
      EXPECT_FALSE(r->Reader->Close());
    } else {
      cancel();  // as a request's clean-up does; the reader is not closed yet
    }
    EXPECT_TRUE(eventually([] { return LiveWorkers() == 0; })) << LiveWorkers();
    EXPECT_TRUE(eventually([&] { return c.nodes->ActiveStreams() == 0; })) << c.nodes->ActiveStreams();
    cancel();
  }
}

TEST(LeakTest, ARefusedReadLetsGoOfTheStreamsItOpened) {
  // Every node answers, with coder metadata that names no plugin: the read
  // fails after the streams are open, and must not keep them until the
  // context ends (this one never does).
  std::vector<std::shared_ptr<testing::FakeNode>> fakes;
  std::vector<std::shared_ptr<detail::CacheNode>> nodes;
  for (int i = 0; i < 3; ++i) {
    fakes.push_back(std::make_shared<testing::FakeNode>(ShardInfo{std::string("\x12\x04nope", 6), 100, i, 100, 4096},
                                                        pattern(100)));
    nodes.push_back(fakes.back());
  }
  auto client = std::make_shared<Client>(plugins::NewKolviPlugin(2, 1, kolvi::Profile::kBalanced), false, nodes, "");
  auto r = client->Read(Context::Background(), UUID::NewRandom(), {0, -1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tarnel: plugin \"nope\" not registered");
  EXPECT_TRUE(
      eventually([&] { return std::all_of(fakes.begin(), fakes.end(), [](auto& f) { return f->streamsClosed(); }); }));
  EXPECT_TRUE(eventually([] { return LiveWorkers() == 0; })) << LiveWorkers();
}

TEST(LeakTest, AFailedReadLetsGoOfEveryNodeAtOnce) {
  Cluster c = StartCluster(2, 1, false, {.maxBlock = 4096});
  const UUID key = MustWrite(c, pattern(1 << 20));
  c.node(0).SetFaults({.corruptBody = true});
  c.node(1).SetFaults({.corruptBody = true});
  // Node 2 would take minutes to stream its shard: only cancelling its
  // stream ends it soon.
  c.node(2).SetFaults({.slow = std::chrono::seconds(1)});
  auto r = c.client->Read(Context::Background(), key, {0, -1});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto all = vorerero::io::ReadAll(*r->Reader);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), ErrTooFewShards);
  // The reader stays open and the context lives on.
  EXPECT_TRUE(eventually([&] { return c.nodes->ActiveStreams() == 0; })) << c.nodes->ActiveStreams();
  EXPECT_TRUE(eventually([] { return LiveWorkers() == 0; })) << LiveWorkers();
}

// A node whose shard streams are counted for as long as they exist, whoever
// holds them.
class countingNode final : public detail::CacheNode {
 public:
  countingNode(std::unique_ptr<detail::CacheNode> n, std::shared_ptr<std::atomic<int>> live)
      : n_(std::move(n)), live_(std::move(live)) {}

  vorerero::Result<detail::NodeRead> read(const Context& ctx, const UUID& key, Range r) override {
    auto got = n_->read(ctx, key, r);
    if (got) got->reader = std::make_unique<counted>(std::move(got->reader), live_);
    return got;
  }
  vorerero::Result<NodeInfo> infoNode(const Context& ctx) override { return n_->infoNode(ctx); }
  vorerero::Result<ShardInfo> infoShard(const Context& ctx, const UUID& key, bool verify) override {
    return n_->infoShard(ctx, key, verify);
  }
  vorerero::Result<std::vector<UUID>> list(const Context& ctx) override { return n_->list(ctx); }
  vorerero::Error remove(const Context& ctx, const UUID& key) override { return n_->remove(ctx, key); }
  vorerero::Error write(const Context& ctx, const UUID& key, const ShardInfo& info,
                        vorerero::io::Reader& shard) override {
    return n_->write(ctx, key, info, shard);
  }
  vorerero::Error close() override { return n_->close(); }

 private:
  class counted final : public vorerero::io::ReadCloser {
   public:
    counted(std::unique_ptr<vorerero::io::ReadCloser> s, std::shared_ptr<std::atomic<int>> live)
        : s_(std::move(s)), live_(std::move(live)) {
      live_->fetch_add(1);
    }
    ~counted() override {
      s_.reset();
      live_->fetch_sub(1);
    }
    vorerero::Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
    vorerero::Error Close() override { return s_->Close(); }

   private:
    std::unique_ptr<vorerero::io::ReadCloser> s_;
    std::shared_ptr<std::atomic<int>> live_;
  };

  std::unique_ptr<detail::CacheNode> n_;
  std::shared_ptr<std::atomic<int>> live_;
};

// A stream runs on its node's connection until it is destroyed, and the
// coder's workers hold the streams of a read that is not finished: the
// client's end must end them, and wait for them, before its nodes go.
TEST(LifetimeTest, TheClientsEndTakesTheStreamsOfAReaderStillHeld) {
  Cluster c = StartCluster(2, 1);
  const UUID key = MustWrite(c, pattern(size_t{8} << 20));  // many stripes: the workers wait on the window
  for (bool closeFirst : {false, true}) {
    auto live = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<detail::CacheNode>> nodes;
    for (const std::string& address : c.nodes->Addresses()) {
      auto n = detail::dialNode(address, nullptr);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      nodes.push_back(std::make_shared<countingNode>(*std::move(n), live));
    }
    auto client =
        std::make_shared<Client>(plugins::NewKolviPlugin(2, 1, kolvi::Profile::kBalanced), false, std::move(nodes), "");
    auto r = client->Read(Context::Background(), key, {0, -1});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    std::string buf(1 << 16, '\0');
    ASSERT_TRUE(vorerero::io::ReadFull(*r->Reader, buf).has_value());
    EXPECT_GE(live->load(), 2) << closeFirst;
    if (closeFirst) {
      EXPECT_FALSE(client->Close());
    }
    client.reset();
    EXPECT_EQ(live->load(), 0) << closeFirst;  // at once, not eventually
    EXPECT_FALSE(vorerero::io::ReadAll(*r->Reader).has_value()) << closeFirst;
  }
}

}  // namespace
}  // namespace tarnel::cache
