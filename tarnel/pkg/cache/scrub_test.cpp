/*
 * Runs removal, listing, shard verification and scrubbing against small local clusters of k=2 and
 * m=1, so every object has three shards and any two rebuild it. A test writes through the client,
 * then takes away or alters shards directly in a node's store, or makes a node fail, and checks
 * what the client reports afterwards. The counts expected below follow from that layout: one shard
 * lost is lost redundancy, two lost make the object unreadable.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/testing/cluster.h"
#include "tarnel/pkg/tarnel/testing/read_shards.h"
#include "tarnel/pkg/tarnel/testing/wait.h"

namespace tarnel::cache {
namespace {

using tarnel::testing::pattern;
using testing::Cluster;
using testing::MustWrite;
using testing::Source;
using testing::StartCluster;
using vorerero::Context;
using vorerero::UUID;
namespace errors = vorerero::errors;

// A node that gave no answer has an empty slot and counts as not holding the key.
int listed(Cluster& c, const UUID& key) {
  int n = 0;
  for (const auto& slot : c.client->List(Context::Background()).Slots) {
    if (slot && std::find(slot->begin(), slot->end(), key) != slot->end()) ++n;
  }
  return n;
}

// The first `failing` nodes refuse to remove; an empty `want` means that Remove must succeed.
struct RemoveCase {
  const char* name;
  int failing;
  vorerero::Error want;
};

class RemoveTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveTest, CountsTheNodesThatRemoved) {
  const RemoveCase& rc = GetParam();
  Cluster c = StartCluster(2, 1);
  const UUID key = MustWrite(c, "data");
  // Set after the write and only for Remove, so the object starts complete and these nodes can
  // still list it.
  for (int i = 0; i < rc.failing; ++i) c.node(i).SetFaults({.failing = {"Remove"}});
  vorerero::Error e = c.client->Remove(Context::Background(), key);
  if (rc.want) {
    EXPECT_TRUE(errors::Is(e, rc.want)) << e.Message();
  } else {
    EXPECT_FALSE(e) << e.Message();
  }
  // A node that refused still holds its shard: with one of three failing, two removed theirs and
  // the count is 1.
  EXPECT_EQ(listed(c, key), rc.failing);
}

// The outcome is partial as long as one node removed its shard, and unavailable once none did.
INSTANTIATE_TEST_SUITE_P(K2M1, RemoveTest,
                         ::testing::Values(RemoveCase{"All", 0, {}}, RemoveCase{"TwoOfThree", 1, ErrPartialRemove},
                                           RemoveCase{"OneOfThree", 2, ErrPartialRemove},
                                           RemoveCase{"None", 3, ErrObjectUnavailable}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemoveTest, AKeyNoNodeHoldsIsRemovedWithoutError) {
  Cluster c = StartCluster(2, 1);
  EXPECT_FALSE(c.client->Remove(Context::Background(), UUID::NewRandom()));
}

TEST(ListTest, EveryNodesKeysUnmerged) {
  Cluster c = StartCluster(2, 1);
  const UUID a = MustWrite(c, "a"), b = MustWrite(c, "b");
  // Stopped after both writes, so nodes 0 and 2 hold both keys and only slot 1 stays empty.
  c.node(1).Stop();
  Answers<std::vector<UUID>> l = c.client->List(Context::Background());
  EXPECT_TRUE(errors::Is(l.Err, ErrObjectNoRedundancy));
  ASSERT_EQ(l.Slots.size(), 3u);
  EXPECT_FALSE(l.Slots[1].has_value());
  for (size_t i : {0, 2}) {
    ASSERT_TRUE(l.Slots[i].has_value());
    std::vector<UUID> keys = *l.Slots[i];
    // Both sides are sorted because the keys' order says nothing about the order of the writes.
    std::sort(keys.begin(), keys.end());
    std::vector<UUID> want{a, b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
  }
}

// Flips a byte of node i's stored shard data.
void damage(Cluster& c, size_t i, const UUID& key) {
  // Opening for in and out together keeps the existing content; out alone would truncate the
  // shard.
  std::fstream f(c.node(i).store().path(key, "data"), std::ios::in | std::ios::out | std::ios::binary);
  char b = 0;
  f.seekg(10);
  f.get(b);
  // Reading moved the position to 11, and a stream needs a seek between reading and writing.
  f.seekp(10);
  // Flipping the lowest bit gives a different byte whatever was there; the stream's destructor
  // writes it out on return.
  f.put(static_cast<char>(b ^ 1));
}

TEST(InfoObjectTest, VerificationCountsADamagedShardAsMissing) {
  Cluster c = StartCluster(2, 1);
  const std::string data = pattern(50000);
  const UUID key = MustWrite(c, data);
  Answers<ShardInfo> info = c.client->InfoObject(Context::Background(), key, false);
  ASSERT_FALSE(info.Err) << info.Err.Message();
  EXPECT_EQ(info.Slots[0]->ObjectSize, 50000);
  EXPECT_EQ(info.Slots[2]->ShardIndex, 2);
  EXPECT_GT(info.Slots[1]->ShardBlock, 0);

  damage(c, 1, key);
  // Without verification the changed byte goes unnoticed, and all three shards still count.
  EXPECT_FALSE(c.client->InfoObject(Context::Background(), key, false).Err);
  info = c.client->InfoObject(Context::Background(), key, true);
  EXPECT_TRUE(errors::Is(info.Err, ErrObjectNoRedundancy)) << info.Err.Message();
  EXPECT_FALSE(info.Slots[1].has_value());
  // A read finds the damage too, and rebuilds around it.
  auto r = c.client->Read(Context::Background(), key, {0, -1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*vorerero::io::ReadAll(*r->Reader), data);
}

TEST(ScrubTest, ASoundObjectStaysAsItIs) {
  Cluster c = StartCluster(2, 1);
  const UUID key = MustWrite(c, pattern(1000));
  KeyResult s = c.client->Scrub(Context::Background(), key);
  EXPECT_EQ(s.Key, key);
  EXPECT_FALSE(s.Err);
  // One key per node shows that no second copy was written.
  for (const auto& slot : c.client->List(Context::Background()).Slots) EXPECT_EQ(slot->size(), 1u);
}

TEST(ScrubTest, AnObjectShortOfAShardIsWrittenAgain) {
  Cluster c = StartCluster(2, 1);
  const std::string data = pattern(100000);
  // The first round loses node 2's shard, the second damages node 0's. Both share a cluster, which
  // is fine because the checks go by key.
  for (bool damaged : {false, true}) {
    const UUID key = MustWrite(c, data);
    if (damaged) {
      damage(c, 0, key);
    } else {
      ASSERT_FALSE(c.node(2).store().Remove(key));
    }
    KeyResult s = c.client->Scrub(Context::Background(), key);
    ASSERT_FALSE(s.Err) << s.Err.Message();
    ASSERT_FALSE(s.Key.IsNil());
    EXPECT_NE(s.Key, key);
    EXPECT_EQ(listed(c, s.Key), 3);
    // A damaged shard is still listed, hence 3; a removed one is not, hence 2.
    EXPECT_EQ(listed(c, key), damaged ? 3 : 2);  // the old key is the caller's to remove
    auto r = c.client->Read(Context::Background(), s.Key, {0, -1});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*vorerero::io::ReadAll(*r->Reader), data);
  }
}

TEST(ScrubTest, AnUnreadableObjectGivesTheNilKey) {
  Cluster c = StartCluster(2, 1);
  const UUID key = MustWrite(c, pattern(1000));
  ASSERT_FALSE(c.node(0).store().Remove(key));
  // One shard is left where two are needed, so Scrub returns before it tries to read or write.
  ASSERT_FALSE(c.node(1).store().Remove(key));
  KeyResult s = c.client->Scrub(Context::Background(), key);
  EXPECT_TRUE(s.Key.IsNil());
  EXPECT_TRUE(errors::Is(s.Err, ErrObjectUnavailable)) << s.Err.Message();
}

TEST(ScrubAllTest, ReportsEachRewrittenObjectOnce) {
  Cluster c = StartCluster(2, 1);
  MustWrite(c, pattern(3000, 1));  // healthy: listed by all three nodes, scrubbed three times, never reported
  const UUID degraded = MustWrite(c, pattern(3000, 2));
  // Nodes 0 and 1 still list the key. The first scrub rewrites it, and the second listing is
  // skipped as already reported. The new key is not scrubbed itself, since the lists were taken
  // before any rewriting.
  ASSERT_FALSE(c.node(2).store().Remove(degraded));
  ScrubRun run = c.client->ScrubAll(Context::Background());
  std::vector<ScrubInfo> reports;
  while (auto info = run.Infos->Recv()) reports.push_back(*info);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Key, degraded);
  EXPECT_FALSE(reports[0].NewKey.IsNil());
  EXPECT_FALSE(reports[0].Error);
  EXPECT_EQ(reports[0].String().substr(0, 4), "ok: ");
  run.Cancel();
}

TEST(ScrubAllTest, CancellingWhileAReportWaitsClosesTheQueue) {
  Cluster c = StartCluster(2, 1);
  const UUID degraded = MustWrite(c, pattern(3000));
  // Node 1 keeps its old shard, so its store grows from one key to two when the copy is written.
  ASSERT_FALSE(c.node(0).store().Remove(degraded));
  ScrubRun run = c.client->ScrubAll(Context::Background());
  // The rewritten copy exists: the report is on offer, and nobody takes it.
  ASSERT_TRUE(tarnel::testing::eventually([&] { return c.node(1).store().List()->size() == 2; }));
  // The queue has no buffer, so the sender is held until someone receives or the context ends;
  // cancelling makes Send fail, and the worker closes the queue.
  run.Cancel();
  ASSERT_TRUE(tarnel::testing::eventually([&] { return run.Infos->Closed(); }));
  // The report that nobody took is dropped, not delivered after the close.
  EXPECT_FALSE(run.Infos->Recv().has_value());
}

}  // namespace
}  // namespace tarnel::cache
