// The registration transaction on PostgreSQL: the rows each kind of write
// leaves, the tasks it schedules in the same transaction, and concurrent
// writers of one key.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/base/sync.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/pdb/rows.h"

namespace vorerero::objectregistry::testing {
namespace {

TEST_F(RegistryTest, ANewKeyLeavesItsVersionSegmentInstanceShardAndLinkAndOneProcessingTask) {
  const ObjectInfo o = Register({.key = "k", .size = 5});
  EXPECT_TRUE(o.Latest);
  EXPECT_EQ(o.VersionID, "");
  EXPECT_GT(o.ModTime, 0);
  EXPECT_EQ(Rows("objects", "key = 'k' AND latest AND version_id = '' AND size = 5 AND etag = 'etag-k'"), 1);
  EXPECT_EQ(Rows("segments", "size = 5 AND NOT tombstone"), 1);
  EXPECT_EQ(Rows("segment_instances", "config = '{\"Dispersal\":0}'"), 1);
  EXPECT_EQ(Rows("segment_shards"), 1);
  EXPECT_EQ(Rows("object_segments", "segment_number = 1 AND start_byte = 0 AND end_byte = 4"), 1);
  EXPECT_EQ(Tasks("Uploaded object processing " + o.ID + " (" + bucket_.ID.String() + "/k)"), 1);

  auto got = reg_->GetVirtualObject(ctx_, bucket_, "k");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->ObjectSegments.size(), 1u);
  const ObjectSegment& link = got->ObjectSegments[0];
  ASSERT_TRUE(link.Segment);
  ASSERT_EQ(link.Segment->Instances.size(), 1u);
  const SegmentInstance& i = link.Segment->Instances[0];
  EXPECT_EQ(i.SegmentID, link.SegmentID);
  ASSERT_TRUE(i.Segment && i.VirtualRegion);
  EXPECT_EQ(i.Segment->ID, link.SegmentID);
  EXPECT_EQ(i.VirtualRegion->Name, "#WBC");
  ASSERT_EQ(i.Shards.size(), 1u);
  EXPECT_EQ(i.Shards[0].SegmentInstanceID, i.ID);
  EXPECT_EQ(i.ActualSize().value_or(-1), 5);
}

TEST_F(RegistryTest, AnEmptyObjectsLinkEndsAtMinusOne) {
  Register({.key = "empty", .size = 0});
  EXPECT_EQ(Rows("object_segments", "start_byte = 0 AND end_byte = -1"), 1);
}

TEST_F(RegistryTest, AVersionedOverwriteKeepsTheOldVersionAsNotLatest) {
  const ObjectInfo first = Register({.key = "k", .versioned = true});
  const ObjectInfo second = Register({.key = "k", .versioned = true});
  EXPECT_EQ(first.VersionID.size(), 11u);
  EXPECT_EQ(second.VersionID.size(), 11u);
  EXPECT_NE(first.VersionID, second.VersionID);
  EXPECT_EQ(Rows("objects", "id = '" + first.ID + "' AND NOT latest"), 1);
  EXPECT_EQ(Rows("objects", "id = '" + second.ID + "' AND latest"), 1);
  EXPECT_EQ(Tasks("Uploaded object processing"), 2);
  EXPECT_EQ(Rows("segments", "NOT tombstone"), 2);
  EXPECT_EQ(Tasks("Deleting segment"), 0);
}

TEST_F(RegistryTest, AnUnversionedOverwriteReplacesTheNullVersionAndCondemnsItsSegment) {
  const ObjectInfo first = Register({.key = "k"});
  const std::string oldSegment = StoredSegmentOf(first);
  const ObjectInfo second = Register({.key = "k"});
  EXPECT_EQ(Rows("objects"), 1);
  EXPECT_EQ(Rows("objects", "id = '" + second.ID + "' AND latest"), 1);
  EXPECT_TRUE(Tombstoned(oldSegment));
  EXPECT_EQ(Tasks("Deleting segment - " + oldSegment), 1);
  EXPECT_FALSE(Tombstoned(StoredSegmentOf(second)));
}

TEST_F(RegistryTest, ANullWriteInASuspendedBucketReplacesTheOlderNullVersionAndDemotesTheLatest) {
  const ObjectInfo oldNull = Register({.key = "k"});
  const std::string oldNullSegment = StoredSegmentOf(oldNull);
  const ObjectInfo v1 = Register({.key = "k", .versioned = true});
  const ObjectInfo v2 = Register({.key = "k", .versioned = true});
  const ObjectInfo fresh = Register({.key = "k"});
  EXPECT_EQ(Rows("objects", "id = '" + oldNull.ID + "'"), 0);
  EXPECT_EQ(Rows("objects", "id IN ('" + v1.ID + "', '" + v2.ID + "') AND NOT latest"), 2);
  EXPECT_EQ(Rows("objects", "id = '" + fresh.ID + "' AND latest AND version_id = ''"), 1);
  EXPECT_EQ(Rows("objects", "latest"), 1);
  EXPECT_TRUE(Tombstoned(oldNullSegment));
  EXPECT_EQ(Tasks("Deleting segment - "), 1);
}

TEST_F(RegistryTest, ACopyThatReusesTheReplacedVersionsSegmentKeepsItAndSchedulesNoProcessing) {
  const ObjectInfo original = Register({.key = "k"});
  const std::string segment = StoredSegmentOf(original);
  const ObjectInfo copy = Register({.key = "k", .reuseSegment = segment});
  EXPECT_EQ(Rows("objects"), 1);
  EXPECT_EQ(Rows("object_segments", "object_id = '" + copy.ID + "' AND segment_id = '" + segment + "'"), 1);
  EXPECT_FALSE(Tombstoned(segment));
  EXPECT_EQ(Tasks("Deleting segment"), 0);
  EXPECT_EQ(Tasks("Uploaded object processing"), 1);  // the original's only
  // Two keys now share the segment through a copy to another key.
  const ObjectInfo other = Register({.key = "other", .reuseSegment = segment});
  EXPECT_EQ(Rows("object_segments", "segment_id = '" + segment + "'"), 2);
  EXPECT_EQ(other.Size, 5);
}

TEST_F(RegistryTest, AFailedRegistrationLeavesNothingBehind) {
  Register({.key = "k"});
  const std::string segment = StoredSegmentOf(*reg_->GetVirtualObject(ctx_, bucket_, "k"));
  struct Case {
    std::string name;
    std::function<void(RegisterVirtualObjectTransaction&)> fill;
  } cases[] = {
      {"an instance without shards",
       [](auto& tx) {
         tx.SetNewSegmentInstance(SegmentInstance{.ID = UUID::NewRandom().String(), .VirtualRegionID = kWBCRegion});
       }},
      {"a reused segment that is gone", [](auto& tx) { tx.SetExistingSegmentID(UUID::NewRandom().String()); }},
  };
  for (const Case& c : cases) {
    auto tx = reg_->RegisterVirtualObject(ctx_, ObjectArgs{.Name = "k", .Bucket = bucket_});
    ASSERT_TRUE(tx);
    c.fill(*tx);
    EXPECT_TRUE(tx->Commit()) << c.name;
    // The replaced version, its segment and the tasks are as they were.
    EXPECT_EQ(Rows("objects"), 1) << c.name;
    EXPECT_FALSE(Tombstoned(segment)) << c.name;
    EXPECT_EQ(Rows("tasks"), 1) << c.name;  // the first registration's
  }
  // A condemned segment cannot be reused either.
  Register({.key = "k"});  // condemns segment
  ASSERT_TRUE(Tombstoned(segment));
  auto tx = reg_->RegisterVirtualObject(ctx_, ObjectArgs{.Name = "copy", .Bucket = bucket_});
  tx->SetExistingSegmentID(segment);
  EXPECT_EQ(tx->Commit(), pdb::ErrNoRows);
}

// Where the copy hook gives a task (processing would only schedule it),
// the registration schedules that task instead, in its own transaction,
// with what the hook needs: the instance as written and the bucket's
// caching flag. A hook that declines leaves the processing task.
TEST_F(RegistryTest, TheCopyHooksTaskTakesTheProcessingTasksPlaceInTheRegistration) {
  struct Seen {
    std::string instance;
    bool caching = false;
    bool copy = false;
  };
  std::vector<Seen> seen;
  RegisterUploadCopyTaskProvider([&](const SegmentInstance& i, bool caching, bool copy) -> ScheduledTask {
    seen.push_back({i.ID, caching, copy});
    if (caching) return {};  // declines
    auto t = std::make_shared<UploadProcessingTask>();
    t->InstanceID = i.ID;
    return {.Task = t, .Description = "Copy segment instance " + i.ID};
  });
  ScopeGuard unset([] { RegisterUploadCopyTaskProvider(nullptr); });
  conf::VirtualBucket caching = NewBucket("caching", "Disabled");
  caching.Caching = true;

  Register({.key = "direct"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].caching);
  EXPECT_FALSE(seen[0].copy);
  EXPECT_EQ(Tasks("Copy segment instance " + seen[0].instance), 1);
  EXPECT_EQ(Tasks("Uploaded object processing"), 0);

  Register(caching, {.key = "declined"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].caching);
  EXPECT_EQ(Tasks("Uploaded object processing"), 1);

  // A registration that does not commit leaves no copy either.
  auto tx = reg_->RegisterVirtualObject(ctx_, ObjectArgs{.Name = "direct", .Bucket = bucket_});
  ASSERT_TRUE(tx);
  tx->SetNewSegmentInstance(Instance());
  tx->SetCondition({.mustNotExist = true});
  EXPECT_EQ(tx->Commit(), ErrPreconditionFailed);
  EXPECT_EQ(Tasks("Copy segment instance"), 1);
}

// Past the runner's backlog limit a registration is refused before
// anything is written; within it, it goes ahead.
TEST_F(RegistryTest, ARegistrationPastTheBacklogLimitIsRefusedBeforeItStarts) {
  auto made = task::NewPostgresRunner(
      ctx_, types_, db_, "bounded", [l = logger_] { return std::static_pointer_cast<Logger>(l); }, task::SystemClock(),
      task::RunnerTimes{.BacklogLimit = 1, .BacklogWait = 0s});
  ASSERT_OK(made);
  PgRegistry bounded(db_, made->Runner);  // never started: its backlog only grows
  auto write = [&](const std::string& key) -> Error {
    VORERERO_TRY(auto tx, bounded.RegisterVirtualObject(ctx_, ObjectArgs{.Name = key, .Bucket = bucket_}));
    tx.SetSize(1);
    tx.SetNewSegmentInstance(Instance(1));
    return tx.Commit();
  };
  EXPECT_OK(write("a"));
  EXPECT_OK(write("b"));  // a backlog of 1 is within the limit
  EXPECT_EQ(write("c"), ErrTaskBacklogFull);
  EXPECT_EQ(Rows("objects"), 2);
  EXPECT_EQ(Rows("tasks"), 2);
}

// The round trips of each statement of this thread: a pipeline's
// statements are all sent before the first answer is read.
class TripHook final : public pdb::QueryHook {
 public:
  void BeforeQuery(const pdb::QueryEvent& e) override {
    if (std::this_thread::get_id() != thread_) return;
    std::lock_guard lock(mu_);
    if (answered_ || trips_.empty()) trips_.emplace_back();
    answered_ = false;
    trips_.back().emplace_back(e.Query);
  }
  void AfterQuery(const pdb::QueryEvent&) override {
    if (std::this_thread::get_id() != thread_) return;
    std::lock_guard lock(mu_);
    answered_ = true;
  }
  std::vector<std::vector<std::string>> Take() {
    std::lock_guard lock(mu_);
    answered_ = false;
    return std::exchange(trips_, {});
  }

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mu_;  // guards what follows
  bool answered_ = false;
  std::vector<std::vector<std::string>> trips_;
};

// A new key's registration is two round trips: the copy's task row goes
// with the look-up of the latest version, the version's rows with the
// COMMIT. When the task's insert fails the registration fails whole: no
// version without its task, no task without its version.
TEST_F(RegistryTest, ANewKeysRegistrationIsTwoRoundTripsAndItsTaskFailsItWhole) {
  auto hook = std::make_shared<TripHook>();
  db_.Main().AddQueryHook(hook);
  auto tx = reg_->RegisterVirtualObject(ctx_, ObjectArgs{.Name = "k", .Bucket = bucket_});
  ASSERT_OK(tx);
  tx->SetSize(5);
  tx->SetNewSegmentInstance(Instance());
  hook->Take();  // the admission's count, if it was due
  ASSERT_OK(tx->Commit());
  auto trips = hook->Take();
  ASSERT_EQ(trips.size(), 2u) << ::testing::PrintToString(trips);
  auto has = [](const std::vector<std::string>& trip, std::string_view prefix) {
    return std::any_of(trip.begin(), trip.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  };
  EXPECT_TRUE(has(trips[0], "INSERT INTO tasks")) << ::testing::PrintToString(trips[0]);
  EXPECT_EQ(trips[1].back(), "COMMIT");
  EXPECT_EQ(Rows("objects"), 1);
  EXPECT_EQ(Rows("tasks"), 1);

  Refuse("tasks", "INSERT", "task refused");
  for (const char* key : {"k", "new"}) {  // a replaced latest version, and none
    SCOPED_TRACE(key);
    auto refused = reg_->RegisterVirtualObject(ctx_, ObjectArgs{.Name = key, .Bucket = bucket_});
    ASSERT_OK(refused);
    refused->SetSize(5);
    refused->SetNewSegmentInstance(Instance());
    Error err = refused->Commit();
    EXPECT_NE(err.Message().find("task refused"), std::string::npos) << err.Message();
    EXPECT_EQ(Rows("objects"), 1);
    EXPECT_EQ(Rows("segment_instances"), 1);
    EXPECT_EQ(Rows("tasks"), 1);
  }
  Allow("tasks");
}

// Another process with a clock ahead (or this one's clock stepping back)
// registered the latest version: the new one still comes after it, so a
// GET of the key returns it.
TEST_F(RegistryTest, ANewVersionIsNewerThanTheLatestWhateverTheClock) {
  const ObjectInfo ahead = Register({.key = "k", .versioned = true});
  const int64_t future = ahead.ModTime + int64_t{3600} * 1000 * 1000 * 1000;
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE objects SET mod_time = $1 WHERE id = $2", future, ahead.ID));
  const ObjectInfo next = Register({.key = "k", .versioned = true});
  EXPECT_EQ(next.ModTime, future + 1000);
  auto got = reg_->GetVirtualObject(ctx_, bucket_, "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, next.ID);
}

// Writers of one key serialise on its latest row and on the latest-flag
// index; the losers run again and every write commits.
TEST_F(RegistryTest, ConcurrentWritesOfOneKeyEndWithOneLatestAndEveryVersionKept) {
  constexpr int kWriters = 6;
  for (bool versioned : {true, false}) {
    const std::string key = versioned ? "versioned" : "unversioned";
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) writers.emplace_back([&] { Register({.key = key, .versioned = versioned}); });
    writers.clear();
    EXPECT_EQ(Rows("objects", "key = '" + key + "' AND latest"), 1) << key;
    EXPECT_EQ(Rows("objects", "key = '" + key + "'"), versioned ? kWriters : 1) << key;
  }
  // The unversioned writes replaced each other: every segment but the
  // survivor's is condemned once.
  EXPECT_EQ(Rows("segments", "tombstone"), kWriters - 1);
  EXPECT_EQ(Tasks("Deleting segment"), kWriters - 1);
  EXPECT_EQ(Tasks("Uploaded object processing"), 2 * kWriters);
}

class ConditionalWriteTest : public RegistryTest {
 protected:
  // Commits a version of key with etag under the condition.
  Error Write(const std::string& key, const std::string& etag, const WriteCondition& c, bool versioned = false) {
    auto tx = reg_->RegisterVirtualObject(ctx_, ObjectArgs{.Name = key, .Bucket = bucket_});
    EXPECT_TRUE(tx);
    tx->SetVersioned(versioned);
    tx->SetSize(5);
    tx->SetETag(etag);
    tx->SetNewSegmentInstance(Instance(5));
    tx->SetCondition(c);
    return tx->Commit();
  }
};

// g++ 12 warns that destroying this table may read a row's optional ETag flag
// before it is set, after copying the row's Error: false, every row is built
// whole before any is destroyed. Silenced for this test only.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(ConditionalWriteTest, TheLatestVersionDecidesAndAFailedConditionLeavesNothing) {
  const WriteCondition create{.mustNotExist = true};
  struct Step {
    std::string name;
    WriteCondition c;
    Error want;
    std::string etag;  // the latest ETag afterwards
  };
  const Step steps[] = {
      {"ETag asked of a missing key", {.etag = "e1"}, ErrObjectNotFound, ""},
      {"create a missing key", create, {}, "e1"},
      {"create an existing key", create, ErrPreconditionFailed, "e1"},
      {"another ETag", {.etag = "other"}, ErrPreconditionFailed, "e1"},
      {"create and match", {.mustNotExist = true, .etag = "e1"}, ErrPreconditionFailed, "e1"},
      {"the latest ETag", {.etag = "e1"}, {}, "e2"},
      {"the replaced ETag", {.etag = "e1"}, ErrPreconditionFailed, "e2"},
      {"no condition", {}, {}, "e3"},
  };
  int version = 1;
  for (const Step& s : steps) {
    Error err = Write("k", "e" + std::to_string(version), s.c);
    EXPECT_EQ(err, s.want) << s.name << ": " << err.Message();
    if (!err) ++version;
    auto latest = reg_->GetVirtualObject(ctx_, bucket_, "k");
    EXPECT_EQ(latest ? latest->ETag : "", s.etag) << s.name;
  }
  // Only the three writes that went ahead left a version, a segment and a task.
  EXPECT_EQ(Rows("objects", "key = 'k'"), 1);
  EXPECT_EQ(Rows("segments"), 3);
  EXPECT_EQ(Tasks("Uploaded object processing"), 3);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Of writers that all ask for a new key, one wins and the others are told
// the key exists, versioned or not.
TEST_F(ConditionalWriteTest, RacingCreateOnlyWritesHaveOneWinner) {
  constexpr int kWriters = 6;
  for (bool versioned : {true, false}) {
    const std::string key = versioned ? "versioned" : "unversioned";
    std::atomic<int> won = 0, refused = 0;
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        Error err = Write(key, "w" + std::to_string(i), {.mustNotExist = true}, versioned);
        if (!err) ++won;
        if (err == ErrPreconditionFailed) ++refused;
      });
    }
    writers.clear();
    EXPECT_EQ(won.load(), 1) << key;
    EXPECT_EQ(refused.load(), kWriters - 1) << key;
    EXPECT_EQ(Rows("objects", "key = '" + key + "'"), 1) << key;
  }
}

}  // namespace
}  // namespace vorerero::objectregistry::testing
