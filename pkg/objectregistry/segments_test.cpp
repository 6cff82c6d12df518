// Segment and instance operations, and the prune task.
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/pdb/testing/plans.h"

namespace vorerero::objectregistry::testing {
namespace {

class SegmentsTest : public RegistryTest {
 protected:
  // A second instance of segment in the read-cache region.
  SegmentInstance AddInstance(const std::string& segment) {
    SegmentInstance i = Instance();
    i.SegmentID = segment;
    i.VirtualRegionID = kRCRegion;
    Error err = reg_->SaveSegmentInstance(ctx_, i);
    EXPECT_FALSE(err) << err.Message();
    return i;
  }
  task::RunResult Prune() {
    PruneExpiredObjectsTask t;
    return t.Run(ctx_, *runner_);
  }
  void Expire(const std::string& where) {
    ASSERT_TRUE(db_.Exec(ctx_, "UPDATE objects SET expiry = NOW() - interval '1 minute' WHERE " + where));
  }
};

// Two deletions of a segment's two live instances at once: one marks its
// instance, the other sees that mark and is refused, so one live copy
// remains. A transaction holding the segment's lock lines both up behind
// it before it lets them go.
TEST_F(SegmentsTest, ConcurrentDeletionsLeaveOneLiveInstance) {
  const std::string segment = StoredSegmentOf(Register({.key = "k"}));
  const std::string first = reg_->SegmentByID(ctx_, segment)->Instances[0].ID;
  const std::string second = AddInstance(segment).ID;
  auto holder = db_.Main().Begin(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec("SELECT id FROM segments WHERE id = $1 FOR UPDATE", segment));
  Error errs[2];
  std::thread deleters[2];
  const std::string ids[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    deleters[i] = std::thread([&, i] { errs[i] = reg_->SegmentInstanceForDeletion(ctx_, ids[i]).Err; });
  }
  int waiting = 0;
  for (int tries = 0; waiting < 2 && tries < 2000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto row = db_.QueryRow(ctx_,
                            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                            "query LIKE 'SELECT id FROM segments WHERE id = $1 FOR UPDATE%'");
    if (row) waiting = static_cast<int>(row->Get<int64_t>(0).value_or(0));
  }
  EXPECT_EQ(waiting, 2) << "both deletions wait for the segment's lock";
  EXPECT_FALSE(holder->Commit());
  for (auto& t : deleters) t.join();
  EXPECT_EQ(static_cast<int>(!errs[0]) + static_cast<int>(!errs[1]), 1) << errs[0].Message() << errs[1].Message();
  EXPECT_TRUE(errs[0] == ErrSegmentsOnlyInstance || errs[1] == ErrSegmentsOnlyInstance);
  EXPECT_EQ(Rows("segment_instances", "segment_id = '" + segment + "' AND NOT tombstone"), 1);
}

TEST_F(SegmentsTest, LoadsOfSegmentsAndInstancesCarryTheirRelations) {
  const std::string segment = StoredSegmentOf(Register({.key = "k"}));
  const SegmentInstance second = AddInstance(segment);
  auto s = reg_->SegmentByID(ctx_, segment);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Instances.size(), 2u);
  for (const SegmentInstance& i : s->Instances) EXPECT_EQ(i.Shards.size(), 1u);
  auto i = reg_->SegmentInstanceByID(ctx_, second.ID);
  ASSERT_TRUE(i);
  ASSERT_TRUE(i->Segment && i->VirtualRegion);
  EXPECT_EQ(i->Segment->ID, segment);
  EXPECT_EQ(i->VirtualRegion->Name, "#RC");
  ASSERT_EQ(i->Shards.size(), 1u);
  EXPECT_EQ(i->Shards[0].SegmentInstanceID, second.ID);
  EXPECT_EQ(i->Shards[0].BackendKey, second.Shards[0].BackendKey);
  EXPECT_EQ(reg_->SegmentByID(ctx_, UUID::NewRandom().String()).error(), ErrSegmentNotFound);
  EXPECT_EQ(reg_->SegmentInstanceByID(ctx_, UUID::NewRandom().String()).error(), ErrSegmentInstanceNotFound);

  EXPECT_TRUE(reg_->SegmentInstancesUsingBucket(ctx_, bucket_).value_or(false));
  EXPECT_TRUE(reg_->SegmentInstancesUsingBucketAndRegion(ctx_, bucket_, kRCRegion.String()).value_or(false));
  const conf::VirtualBucket empty = NewBucket("empty", "Disabled");
  EXPECT_FALSE(reg_->SegmentInstancesUsingBucket(ctx_, empty).value_or(true));

  // One instance of a segment per region.
  EXPECT_TRUE(reg_->SetSegmentInstanceRegion(ctx_, second.ID, kWBCRegion));
  const UUID moved = UUID::NewRandom();
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, "
                       "performance_profile, discard_data_shards, is_default, created_at) "
                       "VALUES ($1, 'moved', 'active', false, 1, 0, '', false, false, NOW())",
                       moved));
  ASSERT_FALSE(reg_->SetSegmentInstanceRegion(ctx_, second.ID, moved));
  EXPECT_TRUE(reg_->SegmentInstancesUsingBucketAndRegion(ctx_, bucket_, moved.String()).value_or(false));
  EXPECT_FALSE(reg_->SegmentInstancesUsingBucketAndRegion(ctx_, bucket_, kRCRegion.String()).value_or(true));
}

// An instance's region and shards, and its segment's, as a lookup loads
// them (shards in no particular order).
std::string Summary(const SegmentInstance& i) {
  std::vector<std::string> shards;
  for (const SegmentShard& sh : i.Shards)
    shards.push_back(fmt::format("{}/{}/{}/{}/{}/{}", sh.ID, sh.SegmentInstanceID, sh.UpstreamRegionID.String(),
                                 sh.ShardIndex, sh.Size, sh.BackendKey));
  std::sort(shards.begin(), shards.end());
  return fmt::format("{} of {} in {} ({}): {}", i.ID, i.Segment ? i.Segment->ID : "?", i.VirtualRegionID.String(),
                     i.VirtualRegion ? i.VirtualRegion->Name : "?", fmt::join(shards, ", "));
}
std::string Summary(const Segment& s) {
  std::vector<std::string> out;
  for (const SegmentInstance& i : s.Instances) out.push_back(Summary(i));
  std::sort(out.begin(), out.end());
  return fmt::format("{}", fmt::join(out, "; "));
}

// Statistics taken while the registry held two segments, then thousands of
// segments with instances and shards and no ANALYZE since: the instance
// lookups (of a segment's instances, of one instance, and a GET's whole
// tree) still read the segment and the shards of each instance they find
// through their indexes, in the plan for their values and in the generic
// one a prepared statement switches to, and load what they loaded before.
TEST_F(SegmentsTest, InstanceLookupsReadSegmentsAndShardsByKeyWhateverTheStatistics) {
  const std::string segment = StoredSegmentOf(Register({.key = "k"}));
  SegmentInstance two = Instance();
  two.SegmentID = segment;
  two.VirtualRegionID = kRCRegion;
  two.Shards.push_back(Instance().Shards[0]);
  two.Shards[1].ShardIndex = 1;
  ASSERT_FALSE(reg_->SaveSegmentInstance(ctx_, two));
  // An instance with no shard is loaded all the same.
  SegmentInstance bare{.ID = UUID::NewRandom().String(),
                       .SegmentID = StoredSegmentOf(Register({.key = "bare"})),
                       .VirtualRegionID = kRCRegion};
  ASSERT_FALSE(reg_->SaveSegmentInstance(ctx_, bare));
  auto before = reg_->SegmentByID(ctx_, segment);
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_EQ(before->Instances.size(), 2u);
  ASSERT_OK(db_.Exec(ctx_, "ANALYZE segments, segment_instances, segment_shards"));
  ASSERT_OK(
      db_.Exec(ctx_,
               "WITH s AS (INSERT INTO segments (id, virtual_bucket_id, size, digest, tombstone) "
               "SELECT gen_random_uuid(), $1::uuid, 5, '', false FROM generate_series(1, 3000) RETURNING id), "
               "i AS (INSERT INTO segment_instances (id, segment_id, virtual_region_id, config, tombstone) "
               "SELECT gen_random_uuid(), s.id, $2::uuid, '{}', false FROM s RETURNING id) "
               "INSERT INTO segment_shards (id, segment_instance_id, upstream_region_id, shard_idx, size, digest, "
               "backend_bucket, backend_key) SELECT gen_random_uuid(), i.id, $3::uuid, k, 5, '', 'wbc', "
               "gen_random_uuid()::text FROM i, generate_series(0, 1) k",
               bucket_.ID, kWBCRegion, kWBCUpstream));

  auto hook = std::make_shared<pdb::testing::RecordingHook>();
  db_.Main().AddQueryHook(hook);
  // The statement of the lookup that reads shards, run last.
  auto issued = [&] {
    std::string last;
    for (const std::string& q : hook->Queries())
      if (q.find("segment_shards") != std::string::npos) last = q;
    return last;
  };
  auto after = reg_->SegmentByID(ctx_, segment);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(Summary(*after), Summary(*before));
  const std::string ofSegments = issued();
  auto one = reg_->SegmentInstanceByID(ctx_, two.ID);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(Summary(*one), Summary(two.ID == before->Instances[0].ID ? before->Instances[0] : before->Instances[1]));
  EXPECT_EQ(one->Shards.size(), 2u);
  const std::string ofInstance = issued();
  auto none = reg_->SegmentInstanceByID(ctx_, bare.ID);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Shards.empty());
  auto got = reg_->GetVirtualObject(ctx_, bucket_, "k");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->ObjectSegments.size(), 1u);
  ASSERT_TRUE(got->ObjectSegments[0].Segment);
  EXPECT_EQ(Summary(*got->ObjectSegments[0].Segment), Summary(*before));
  const std::string ofTree = issued();

  struct Case {
    std::string name, sql;
    std::vector<std::string> args;
  } cases[] = {
      {"a segment's instances", ofSegments, {"'{" + segment + "}'"}},
      {"one instance", ofInstance, {"'" + two.ID + "'"}},
      {"a GET's tree", ofTree, {"'" + bucket_.ID.String() + "'", "'k'"}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.sql.empty()) << c.name;
    auto scans = pdb::testing::ScansOf(ctx_, db_.Main(), c.sql, c.args);
    ASSERT_TRUE(scans) << c.name << ": " << scans.error().Message();
    for (const auto* plan : {&scans->Custom, &scans->Generic}) {
      const std::string shown = fmt::format("{}: {}", c.name, fmt::join(*plan, "; "));
      EXPECT_TRUE(pdb::testing::AnyScan(*plan, "using segment_shard_segment_instance_id_idx on segment_shards"))
          << shown;
      for (const char* bad : {"Seq Scan on segment_shards", "Seq Scan on segments"})
        EXPECT_FALSE(pdb::testing::AnyScan(*plan, bad)) << shown;
    }
  }
}

TEST_F(SegmentsTest, TheLastLiveInstanceOfASegmentCannotBeMarkedForDeletion) {
  const std::string segment = StoredSegmentOf(Register({.key = "k"}));
  const std::string first = reg_->SegmentByID(ctx_, segment)->Instances[0].ID;
  const SegmentInstance second = AddInstance(segment);
  auto marked = reg_->SegmentInstanceForDeletion(ctx_, first);
  ASSERT_FALSE(marked.Err) << marked.Err.Message();
  EXPECT_EQ(marked.Value.ID, first);
  EXPECT_EQ(Rows("segment_instances", "id = '" + first + "' AND tombstone"), 1);
  // The other is now the only live copy; the marked one does not count.
  auto refused = reg_->SegmentInstanceForDeletion(ctx_, second.ID);
  EXPECT_EQ(refused.Err, ErrSegmentsOnlyInstance);
  EXPECT_EQ(refused.Value.ID, second.ID);
  EXPECT_EQ(reg_->SegmentInstanceForDeletion(ctx_, UUID::NewRandom().String()).Err, ErrSegmentInstanceNotFound);

  // Deleting the marked instance removes it with its shards.
  auto loaded = reg_->SegmentInstanceByID(ctx_, first);
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(reg_->DeleteSegmentInstance(ctx_, *loaded));
  EXPECT_EQ(Rows("segment_shards", "segment_instance_id = '" + first + "'"), 0);
  EXPECT_EQ(reg_->DeleteSegmentInstance(ctx_, *loaded), ErrSegmentInstanceNotFound);
}

TEST_F(SegmentsTest, ExpiredInstancesComeOldestFirstWithoutRelations) {
  const std::string segment = StoredSegmentOf(Register({.key = "k"}));
  std::vector<std::string> made;
  for (int age : {3, 1, 2}) {
    SegmentInstance i = Instance();
    i.SegmentID = segment;
    i.VirtualRegionID = kRCRegion;
    i.CreatedAt = std::chrono::system_clock::now() - std::chrono::hours(age);
    // One instance per segment and region: give each its own segment.
    if (!made.empty()) i.SegmentID = StoredSegmentOf(Register({.key = "k" + std::to_string(age)}));
    ASSERT_FALSE(reg_->SaveSegmentInstance(ctx_, i));
    made.push_back(i.ID);
  }
  const auto cutoff = std::chrono::system_clock::now() - 30min;
  auto got = reg_->GetExpiredSegmentInstances(ctx_, kRCRegion, cutoff, nullptr, 2);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, made[0]);  // 3 hours old
  EXPECT_EQ((*got)[1].ID, made[2]);  // 2 hours old
  EXPECT_TRUE((*got)[0].Shards.empty());
  EXPECT_FALSE((*got)[0].Segment);
  // After the last one seen the next page goes on, however the first
  // fared: the cursor is the total order, not what is left.
  const InstanceCursor after{(*got)[1].CreatedAt, (*got)[1].ID};
  auto next = reg_->GetExpiredSegmentInstances(ctx_, kRCRegion, cutoff, &after, 2);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].ID, made[1]);  // 1 hour old
  const InstanceCursor last{(*next)[0].CreatedAt, (*next)[0].ID};
  auto none = reg_->GetExpiredSegmentInstances(ctx_, kRCRegion, cutoff, &last, 2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SegmentsTest, ExpiryBySegmentInstanceReachesEveryVersionOfTheSegment) {
  const ObjectInfo o = Register({.key = "k"});
  const std::string segment = StoredSegmentOf(o);
  Register({.key = "copy", .reuseSegment = segment});
  Register({.key = "other"});
  const std::string instance = reg_->SegmentByID(ctx_, segment)->Instances[0].ID;
  ASSERT_FALSE(reg_->SetObjectExpiryBySegmentInstance(ctx_, instance, std::chrono::system_clock::now()));
  EXPECT_EQ(Rows("objects", "expiry IS NOT NULL"), 2);
}

TEST_F(SegmentsTest, PruningRemovesExpiredVersionsAndPromotesTheNewestRemaining) {
  // Before start-up has stored the registry: nothing, back in a minute.
  task::RunResult idle = Prune();
  EXPECT_GT(idle.At, std::chrono::system_clock::now() + 50s);
  EXPECT_EQ(idle.Description, "Pruning registry for expired objects");
  DefaultRegistry.store(reg_);

  const ObjectInfo keep = Register({.key = "k", .versioned = true});
  const ObjectInfo expired = Register({.key = "k", .versioned = true});
  const std::string shared = StoredSegmentOf(Register({.key = "shared"}));
  Register({.key = "user", .reuseSegment = shared});
  Register({.key = "gone", .versioned = true});
  ASSERT_FALSE(reg_->DeleteVirtualObject(ctx_, bucket_, "gone", DeleteVersionedMarker).Err);
  Expire("id = '" + expired.ID + "' OR key = 'shared' OR (key = 'gone' AND delete_marker)");

  task::RunResult r = Prune();
  EXPECT_FALSE(r.Err);
  EXPECT_GT(r.At, std::chrono::system_clock::now() + 50s);  // fewer than 100
  EXPECT_EQ(Rows("objects", "id = '" + expired.ID + "'"), 0);
  EXPECT_EQ(Rows("objects", "id = '" + keep.ID + "' AND latest"), 1);  // the key stays listed
  EXPECT_EQ(Rows("objects", "key = 'shared'"), 0);
  EXPECT_FALSE(Tombstoned(shared));  // "user" still links to it
  EXPECT_EQ(Rows("objects", "key = 'gone' AND latest AND NOT delete_marker"), 1);
  EXPECT_EQ(Tasks("Deleting segment - "), 1);  // the expired version's own segment

  auto listed = reg_->ListBucketObjects(ctx_, bucket_, "k", "", "", 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Objects.size(), 1u);
  // An unversioned write of the key still succeeds.
  Register({.key = "k"});
}

// Two expired versions that share a segment condemn it once: one
// tombstone, one "Deleting segment" task, not one per version.
TEST_F(SegmentsTest, APruneBatchCondemnsASharedSegmentOnce) {
  DefaultRegistry.store(reg_);
  const std::string shared = StoredSegmentOf(Register({.key = "a"}));
  Register({.key = "b", .reuseSegment = shared});
  Expire("true");
  ASSERT_FALSE(Prune().Err);
  EXPECT_EQ(Rows("objects"), 0);
  EXPECT_TRUE(Tombstoned(shared));
  EXPECT_EQ(Tasks("Deleting segment - " + shared), 1);
}

TEST_F(SegmentsTest, AFullPruneBatchRunsAgainAtOnce) {
  DefaultRegistry.store(reg_);
  for (int i = 0; i < kPruneBatch + 1; ++i) Register({.key = "k" + std::to_string(i)});
  Expire("true");
  task::RunResult full = Prune();
  EXPECT_LE(full.At, std::chrono::system_clock::now());
  EXPECT_EQ(Rows("objects"), 1);
  task::RunResult rest = Prune();
  EXPECT_GT(rest.At, std::chrono::system_clock::now() + 50s);
  EXPECT_EQ(Rows("objects"), 0);
  EXPECT_EQ(Tasks("Deleting segment - "), kPruneBatch + 1);
}

TEST_F(SegmentsTest, OpeningTheRegistrySchedulesOnePruneRun) {
  for (int i = 0; i < 2; ++i) {
    auto reg = NewRegistryWithRunner(ctx_, db_, runner_);
    ASSERT_TRUE(reg) << reg.error().Message();
  }
  EXPECT_EQ(Rows("tasks",
                 "name = 'Prune Expired Objects' AND description = 'Pruning registry for expired objects' "
                 "AND timeout > NOW() + interval '60 seconds'"),
            1);
}

}  // namespace
}  // namespace vorerero::objectregistry::testing
