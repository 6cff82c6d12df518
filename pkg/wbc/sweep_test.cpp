#include "pkg/wbc/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::wbc {
namespace {

using namespace std::chrono_literals;
using tarnel::cache::testing::Cluster;
using tarnel::cache::testing::MustWrite;
using tarnel::cache::testing::StartCluster;

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster = StartCluster(2, 1);
    ASSERT_TRUE(cluster.client);
  }

  // A pass at t with the keys of recorded as the registry's.
  SweepPass pass(SweepTime t, const SweepLimits& limits = {}) {
    registryNow = t;
    auto done = SweepCache(ctx, *cluster.client, named, state, limits);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    if (!done) return {};
    state = done->Next;
    return *done;
  }
  // Whether every node holds a shard of key.
  bool everywhere(const UUID& key) {
    for (size_t i = 0; i < cluster.nodes->size(); ++i) {
      if (!cluster.node(i).store().Get(key)) return false;
    }
    return true;
  }
  bool nowhere(const UUID& key) {
    for (size_t i = 0; i < cluster.nodes->size(); ++i) {
      if (cluster.node(i).store().Get(key)) return false;
    }
    return true;
  }

  Context ctx = Context::Background();
  Cluster cluster;
  std::set<std::string> recorded;
  Error lookupFailure;
  SweepTime registryNow;  // the clock the look-up answers with
  NamedKeysFn named = [this](const std::vector<std::string>& keys) -> Result<SweepLookup> {
    if (lookupFailure) return Unexpected(lookupFailure);
    SweepLookup out{.Named = {}, .Now = registryNow};
    for (const std::string& k : keys) {
      if (recorded.contains(k)) out.Named.insert(k);
    }
    return out;
  };
  SweepState state;
  const SweepTime t0 = std::chrono::system_clock::now();
};

TEST_F(SweepTest, AKeyGoesOnlyWhenNoRecordNamedItForTheGracePeriod) {
  const UUID kept = MustWrite(cluster, "recorded object");
  const UUID orphan = MustWrite(cluster, "written, then the server died");
  const UUID late = MustWrite(cluster, "recorded after the first pass");
  recorded.insert(kept.String());

  SweepPass first = pass(t0);
  EXPECT_TRUE(first.Removed.empty());
  EXPECT_FALSE(first.More);
  std::vector<UUID> candidates;
  for (const SweepCandidate& c : state.Candidates) candidates.push_back(c.Key);
  std::sort(candidates.begin(), candidates.end());
  std::vector<UUID> want{orphan, late};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(candidates, want);

  // Not yet: a write's record may still be on its way.
  EXPECT_TRUE(pass(t0 + 3599s).Removed.empty());
  EXPECT_TRUE(everywhere(orphan));

  // A failed look-up removes nothing and keeps the candidates.
  lookupFailure = errors::New("database away");
  registryNow = t0 + 2h;
  EXPECT_FALSE(SweepCache(ctx, *cluster.client, named, state, {}).has_value());
  EXPECT_TRUE(everywhere(orphan));
  lookupFailure = {};

  recorded.insert(late.String());
  SweepPass due = pass(t0 + 3600s);
  EXPECT_EQ(due.Removed, std::vector<UUID>{orphan});
  EXPECT_TRUE(nowhere(orphan));
  EXPECT_TRUE(everywhere(kept));
  EXPECT_TRUE(everywhere(late));
  EXPECT_TRUE(state.Candidates.empty()) << "a recorded key is no candidate";

  // A deployment where nothing leaks: nothing to remove, however late.
  EXPECT_TRUE(pass(t0 + 10h).Removed.empty());
  EXPECT_TRUE(pass(t0 + 20h).Removed.empty());
  EXPECT_TRUE(state.Candidates.empty());
}

// Each pass looks up a bounded slice of the listing after its cursor and
// removes a bounded number of keys; it asks to come back at once while work
// is left, and every orphan goes in the end.
TEST_F(SweepTest, PassesAreBoundedAndResumeAtTheirCursor) {
  std::vector<UUID> orphans;
  for (int i = 0; i < 5; ++i) orphans.push_back(MustWrite(cluster, "orphan " + std::to_string(i)));
  const UUID kept = MustWrite(cluster, "recorded");
  recorded.insert(kept.String());
  const SweepLimits limits{.Grace = 1h, .ScanBatch = 2, .MaxRemovals = 1, .MaxCandidates = 3};

  size_t passes = 0;
  SweepTime t = t0;
  std::vector<UUID> removed;
  for (bool more = true; more && passes < 40; ++passes) {
    SweepPass p = pass(t, limits);
    EXPECT_LE(p.Removed.size(), 1u);
    EXPECT_LE(state.Candidates.size(), 3u);
    removed.insert(removed.end(), p.Removed.begin(), p.Removed.end());
    more = p.More || !state.Candidates.empty();
    t += p.More ? 1s : 2h;
  }
  std::sort(removed.begin(), removed.end());
  std::sort(orphans.begin(), orphans.end());
  EXPECT_EQ(removed, orphans);
  EXPECT_GT(passes, 5u);
  for (const UUID& o : orphans) EXPECT_TRUE(nowhere(o));
  EXPECT_TRUE(everywhere(kept));
}

// A node that does not confirm the removal keeps the key a candidate until
// it does.
TEST_F(SweepTest, AKeyStaysACandidateUntilEveryNodeRemovedIt) {
  const UUID orphan = MustWrite(cluster, "orphan");
  pass(t0);
  cluster.node(1).SetFaults({.down = true});
  SweepPass away = pass(t0 + 2h);
  EXPECT_TRUE(away.Removed.empty());
  ASSERT_EQ(away.Failed.size(), 1u);
  EXPECT_EQ(away.Failed[0].first, orphan);
  EXPECT_FALSE(away.More) << "a node that is down is not retried at once";
  ASSERT_EQ(state.Candidates.size(), 1u);
  EXPECT_EQ(state.Candidates[0], (SweepCandidate{orphan, t0}));
  EXPECT_TRUE(cluster.node(1).store().Get(orphan).has_value());

  cluster.node(1).SetFaults({});
  EXPECT_EQ(pass(t0 + 3h).Removed, std::vector<UUID>{orphan});
  EXPECT_TRUE(nowhere(orphan));

  for (size_t i = 0; i < 3; ++i) cluster.node(i).SetFaults({.down = true});
  EXPECT_FALSE(SweepCache(ctx, *cluster.client, named, state, {}).has_value()) << "no node lists";
}

}  // namespace
}  // namespace vorerero::wbc
