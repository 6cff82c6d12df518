// Lookups, the three deletion methods, delete markers and the promotion of
// the newest remaining version.
#include <algorithm>
#include <functional>
#include <thread>

#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"

namespace vorerero::objectregistry::testing {
namespace {

TEST_F(RegistryTest, LookupsFindTheNewestRowOrTheNamedVersion) {
  const ObjectInfo null = Register({.key = "k"});
  const ObjectInfo v1 = Register({.key = "k", .versioned = true});
  auto marker = reg_->DeleteVirtualObject(ctx_, bucket_, "k", DeleteVersionedMarker);
  ASSERT_FALSE(marker.Err) << marker.Err.Message();

  auto newest = reg_->GetVirtualObject(ctx_, bucket_, "k");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->ID, marker.Value.ID);  // the marker, not the version below it
  EXPECT_TRUE(newest->DeleteMarker);
  EXPECT_TRUE(newest->ObjectSegments.empty());

  struct Case {
    std::string version;
    std::string id;  // "" when not found
  } cases[] = {
      {"null", null.ID}, {v1.VersionID, v1.ID}, {marker.Value.VersionID, marker.Value.ID}, {"AAAAAAAAAAA", ""}};
  for (const Case& c : cases) {
    auto got = reg_->GetVirtualObjectVersion(ctx_, bucket_, "k", c.version);
    if (c.id.empty()) {
      EXPECT_EQ(got.error(), ErrObjectVersionNotFound) << c.version;
    } else {
      ASSERT_TRUE(got) << c.version;
      EXPECT_EQ(got->ID, c.id) << c.version;
    }
  }
  EXPECT_EQ(reg_->GetVirtualObject(ctx_, bucket_, "absent").error(), ErrObjectNotFound);
}

// A GET's lookup is one round trip whatever the tree holds: the version
// with its link and segment, each of the segment's instances (a second one
// with three shards here) with its region and shards, the same tree that
// the segment's own load reads; a delete marker or an absent key, one too.
TEST_F(RegistryTest, ALookupLoadsTheWholeTreeInOneStatement) {
  const ObjectInfo o = Register({.key = "k", .versioned = true});
  const std::string segmentID = StoredSegmentOf(o);
  SegmentInstance second = Instance();
  second.SegmentID = segmentID;
  second.VirtualRegionID = kRCRegion;
  for (int n = 1; n < 3; ++n) {
    SegmentShard s = second.Shards[0];
    s.ID = UUID::NewRandom().String();
    s.ShardIndex = n;
    s.BackendKey = UUID::NewRandom().String();
    second.Shards.push_back(s);
  }
  ASSERT_OK(reg_->SaveSegmentInstance(ctx_, second));
  auto segment = reg_->SegmentByID(ctx_, segmentID);
  ASSERT_TRUE(segment) << segment.error().Message();
  ASSERT_EQ(segment->Instances.size(), 2u);
  const conf::VirtualBucket other = NewBucket("other", "Enabled");
  ASSERT_FALSE(reg_->DeleteVirtualObject(ctx_, other, "gone", DeleteVersionedMarker).Err);

  // This thread's statements only: the fixture's task runner has its own.
  auto hook = std::make_shared<pdb::testing::RecordingHook>(pdb::testing::RecordingHook::ThisThreadOnly);
  db_.Main().AddQueryHook(hook);
  struct Case {
    std::string name;
    std::function<Result<ObjectInfo>()> look;
    size_t links;  // ~0: not found
  } cases[] = {
      {"newest", [&] { return reg_->GetVirtualObject(ctx_, bucket_, "k"); }, 1},
      {"version", [&] { return reg_->GetVirtualObjectVersion(ctx_, bucket_, "k", o.VersionID); }, 1},
      {"delete marker", [&] { return reg_->GetVirtualObject(ctx_, other, "gone"); }, 0},
      {"absent", [&] { return reg_->GetVirtualObject(ctx_, bucket_, "absent"); }, ~size_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = hook->Queries().size();
    auto got = c.look();
    EXPECT_EQ(hook->Queries().size() - before, 1u) << ::testing::PrintToString(hook->Queries());
    if (c.links == ~size_t{0}) {
      EXPECT_EQ(got.error(), ErrObjectNotFound);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->ObjectSegments.size(), c.links);
    if (c.links == 0) continue;
    EXPECT_EQ(got->ID, o.ID);
    EXPECT_EQ(got->ETag, "etag-k");
    const ObjectSegment& link = got->ObjectSegments[0];
    ASSERT_TRUE(link.Segment);
    EXPECT_EQ(link.Segment->Size, segment->Size);
    ASSERT_EQ(link.Segment->Instances.size(), segment->Instances.size());
    for (const SegmentInstance& want : segment->Instances) {
      SCOPED_TRACE(want.ID);
      auto i = std::find_if(link.Segment->Instances.begin(), link.Segment->Instances.end(),
                            [&](const SegmentInstance& i) { return i.ID == want.ID; });
      ASSERT_NE(i, link.Segment->Instances.end());
      ASSERT_TRUE(i->Segment && i->VirtualRegion);
      EXPECT_EQ(i->Segment->ID, link.SegmentID);
      EXPECT_TRUE(i->Segment->Instances.empty());
      EXPECT_EQ(i->VirtualRegion->Name, want.VirtualRegion->Name);
      ASSERT_EQ(i->Shards.size(), want.Shards.size());
      for (size_t n = 0; n < want.Shards.size(); ++n) {
        auto shard = std::find_if(i->Shards.begin(), i->Shards.end(),
                                  [&](const SegmentShard& s) { return s.ID == want.Shards[n].ID; });
        ASSERT_NE(shard, i->Shards.end());
        EXPECT_EQ(shard->BackendKey, want.Shards[n].BackendKey);
        EXPECT_EQ(shard->ShardIndex, want.Shards[n].ShardIndex);
      }
    }
  }
}

TEST_F(RegistryTest, DeleteMarkersAreLatestWithoutSegmentOrProcessingTask) {
  Register({.key = "k"});
  const std::string segment = StoredSegmentOf(*reg_->GetVirtualObject(ctx_, bucket_, "k"));
  auto versioned = reg_->DeleteVirtualObject(ctx_, bucket_, "k", DeleteVersionedMarker);
  ASSERT_FALSE(versioned.Err);
  EXPECT_EQ(versioned.Value.VersionID.size(), 11u);
  EXPECT_TRUE(versioned.Value.Latest && versioned.Value.DeleteMarker);
  EXPECT_EQ(Rows("objects"), 2);  // the null version stays below it

  // The null marker replaces the null version and condemns its segment.
  auto null = reg_->DeleteVirtualObject(ctx_, bucket_, "k", DeleteNullMarker);
  ASSERT_FALSE(null.Err);
  EXPECT_EQ(null.Value.VersionID, "");
  EXPECT_EQ(Rows("objects", "delete_marker"), 2);
  EXPECT_EQ(Rows("objects", "latest"), 1);
  EXPECT_EQ(Rows("objects", "latest AND id = '" + null.Value.ID + "'"), 1);
  EXPECT_EQ(Rows("object_segments"), 0);
  EXPECT_TRUE(Tombstoned(segment));
  EXPECT_EQ(Tasks("Uploaded object processing"), 1);  // the PUT's only
}

TEST_F(RegistryTest, PermanentDeletionRemovesTheKeysRowAndAnAbsentKeyIsNoError) {
  const ObjectInfo o = Register({.key = "k"});
  const std::string segment = StoredSegmentOf(o);
  for (int round = 0; round < 2; ++round) {  // the second finds nothing
    auto d = reg_->DeleteVirtualObject(ctx_, bucket_, "k", DeletePermanent);
    EXPECT_FALSE(d.Err) << d.Err.Message();
    EXPECT_EQ(d.Value.VirtualBucketID, bucket_.ID);
    EXPECT_EQ(d.Value.Key, "k");
    EXPECT_EQ(d.Value.ID, "");
  }
  EXPECT_EQ(Rows("objects"), 0);
  EXPECT_EQ(Rows("object_segments"), 0);
  EXPECT_TRUE(Tombstoned(segment));
  EXPECT_EQ(Tasks("Deleting segment - " + segment), 1);
}

// A deletion decided on a version read earlier: once the key was written
// over it changes nothing; a key gone since is not found.
TEST_F(RegistryTest, AConditionalDeletionLeavesAKeyWrittenOverAlone) {
  struct Case {
    std::string name;
    DeleteMethod method;
    bool byVersion;  // the null version by id, else the key
  } cases[] = {{"permanent", DeletePermanent, false},
               {"null marker", DeleteNullMarker, false},
               {"versioned marker", DeleteVersionedMarker, false},
               {"the null version", DeletePermanent, true}};
  auto condition = [](const ObjectInfo& o) { return WriteCondition{.etag = o.ETag, .modTime = o.ModTime}; };
  for (const Case& c : cases) {
    const std::string key = "k-" + c.name;
    auto remove = [&](const WriteCondition& cond) {
      return c.byVersion ? reg_->DeleteVirtualObjectVersion(ctx_, bucket_, key, "null", cond).Err
                         : reg_->DeleteVirtualObject(ctx_, bucket_, key, c.method, cond).Err;
    };
    const ObjectInfo first = Register({.key = key});
    const ObjectInfo over = Register({.key = key});
    EXPECT_EQ(remove(condition(first)), ErrPreconditionFailed) << c.name;
    auto latest = reg_->GetVirtualObject(ctx_, bucket_, key);
    ASSERT_TRUE(latest) << c.name;
    EXPECT_EQ(latest->ID, over.ID) << c.name;
    EXPECT_FALSE(Tombstoned(StoredSegmentOf(over))) << c.name;

    EXPECT_EQ(remove(condition(over)), Error{}) << c.name;
    latest = reg_->GetVirtualObject(ctx_, bucket_, key);
    EXPECT_TRUE(!latest || latest->DeleteMarker) << c.name;
    if (c.method == DeletePermanent) {
      const Error gone = remove(condition(over));
      EXPECT_TRUE(!gone || gone == ErrObjectNotFound) << c.name << ": " << gone.Message();
    }
  }
}

TEST_F(RegistryTest, DeletingTheLatestVersionPromotesTheNewestRemainingOne) {
  const ObjectInfo v1 = Register({.key = "k", .versioned = true});
  const ObjectInfo v2 = Register({.key = "k", .versioned = true});
  const ObjectInfo v3 = Register({.key = "k", .versioned = true});
  // A non-latest version leaves the flag alone.
  auto d = reg_->DeleteVirtualObjectVersion(ctx_, bucket_, "k", v1.VersionID);
  ASSERT_FALSE(d.Err);
  EXPECT_EQ(d.Value.ID, v1.ID);
  EXPECT_EQ(Rows("objects", "latest AND id = '" + v3.ID + "'"), 1);
  // The latest: the newer of the remaining ones becomes latest.
  ASSERT_FALSE(reg_->DeleteVirtualObjectVersion(ctx_, bucket_, "k", v3.VersionID).Err);
  EXPECT_EQ(Rows("objects", "latest AND id = '" + v2.ID + "'"), 1);
  // The only one: no row, no flag.
  ASSERT_FALSE(reg_->DeleteVirtualObjectVersion(ctx_, bucket_, "k", v2.VersionID).Err);
  EXPECT_EQ(Rows("objects"), 0);
  EXPECT_EQ(Rows("segments", "tombstone"), 3);
  auto again = reg_->DeleteVirtualObjectVersion(ctx_, bucket_, "k", v2.VersionID);
  EXPECT_EQ(again.Err, ErrObjectNotFound);
  EXPECT_EQ(again.Value.ID, "");
}

TEST_F(RegistryTest, ASharedSegmentIsCondemnedOnceByTheDeletionOfItsLastVersion) {
  const ObjectInfo original = Register({.key = "a"});
  const std::string segment = StoredSegmentOf(original);
  Register({.key = "b", .reuseSegment = segment});
  ASSERT_FALSE(reg_->DeleteVirtualObjectVersion(ctx_, bucket_, "a", "null").Err);
  EXPECT_FALSE(Tombstoned(segment));
  EXPECT_EQ(Tasks("Deleting segment"), 0);
  ASSERT_FALSE(reg_->DeleteVirtualObject(ctx_, bucket_, "b", DeletePermanent).Err);
  EXPECT_TRUE(Tombstoned(segment));
  EXPECT_EQ(Tasks("Deleting segment - " + segment), 1);
}

// Each deletion locks the segment and only then counts its links, so the
// one that locks second sees the other's link gone: the segment is
// condemned exactly once, never while a version still links to it.
TEST_F(RegistryTest, ConcurrentDeletionsOfTwoVersionsSharingASegmentCondemnItOnce) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    const std::string segment = StoredSegmentOf(Register({.key = a}));
    Register({.key = b, .reuseSegment = segment});
    {
      std::jthread first([&] { EXPECT_FALSE(reg_->DeleteVirtualObject(ctx_, bucket_, a, DeletePermanent).Err); });
      std::jthread second([&] { EXPECT_FALSE(reg_->DeleteVirtualObject(ctx_, bucket_, b, DeletePermanent).Err); });
    }
    EXPECT_TRUE(Tombstoned(segment)) << round;
    EXPECT_EQ(Tasks("Deleting segment - " + segment), 1) << round;
  }
}

// PUTs, copies, deletions of the latest version, delete markers or
// permanent deletions and prune runs on one key at once, for each
// versioning state: afterwards the key has exactly one latest row, the
// newest, and every segment is condemned exactly when no version links to
// it, with one deletion task each.
TEST_F(RegistryTest, ConcurrentWritesAndDeletionsOfOneKeyKeepItsInvariants) {
  DefaultRegistry.store(reg_);
  for (const std::string versioning : {"Enabled", "Suspended", "Disabled"}) {
    const conf::VirtualBucket b = NewBucket("b-" + versioning, versioning);
    const std::string key = "k-" + versioning;
    const DeleteMethod method = versioning == "Enabled"     ? DeleteVersionedMarker
                                : versioning == "Suspended" ? DeleteNullMarker
                                                            : DeletePermanent;
    auto operation = [&](int op) {
      auto latest = reg_->GetVirtualObject(ctx_, b, key);
      switch (op) {
        case 0:
        case 1:
        case 2: {  // a PUT, or a copy of the latest onto the key
          auto tx = reg_->RegisterVirtualObject(ctx_, ObjectArgs{.Name = key, .Bucket = b});
          tx->SetVersioned(versioning == "Enabled" && op != 1);
          tx->SetSize(5);
          if (op == 2 && latest && !latest->ObjectSegments.empty()) {
            tx->SetExistingSegmentID(latest->ObjectSegments[0].SegmentID);
          } else {
            tx->SetNewSegmentInstance(Instance());
          }
          Error err = tx->Commit();
          // The copied version's segment may have been condemned meanwhile.
          EXPECT_TRUE(!err || (op == 2 && err == pdb::ErrNoRows)) << err.Message();
          break;
        }
        case 3:
          if (latest) {
            Error err =
                reg_->DeleteVirtualObjectVersion(ctx_, b, key, latest->VersionID.empty() ? "null" : latest->VersionID)
                    .Err;
            EXPECT_TRUE(!err || err == ErrObjectNotFound) << err.Message();
          }
          break;
        case 4:
          EXPECT_FALSE(reg_->DeleteVirtualObject(ctx_, b, key, method).Err);
          break;
        default: {
          // Two of these statements lock their random rows in opposite
          // orders now and then; the database then ends one as a deadlock.
          bool expired = false;
          for (int tries = 0; tries < 5 && !expired; ++tries) {
            expired = db_.Exec(ctx_,
                               "UPDATE objects SET expiry = NOW() WHERE id IN "
                               "(SELECT id FROM objects ORDER BY random() LIMIT 2)")
                          .has_value();
          }
          ASSERT_TRUE(expired);
          PruneExpiredObjectsTask prune;
          (void)prune.Run(ctx_, *runner_);
        }
      }
    };
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 6; ++w)
        workers.emplace_back([&, w] {
          for (int i = 0; i < 20; ++i) operation((w * 7 + i) % 6);
        });
    }
    const std::string ofKey = "key = '" + key + "'";
    const int64_t rows = Rows("objects", ofKey);
    EXPECT_EQ(Rows("objects", ofKey + " AND latest"), rows > 0 ? 1 : 0) << versioning;
    EXPECT_EQ(
        Rows("objects o", ofKey + " AND latest AND mod_time = (SELECT max(mod_time) FROM objects WHERE " + ofKey + ")"),
        rows > 0 ? 1 : 0)
        << versioning;
    EXPECT_EQ(Rows("segments s", "tombstone = EXISTS (SELECT 1 FROM object_segments os WHERE os.segment_id = s.id)"), 0)
        << versioning;
    EXPECT_EQ(Rows("segments", "tombstone"), Tasks("Deleting segment - ")) << versioning;
  }
  // A prune batch runs once, unretried: one that loses a deadlock to a
  // concurrent writer logs it and is tried again by the next run.
  for (const pdb::testing::LogEntry& e : logger_->Entries()) {
    std::string error;
    for (const auto& f : e.Fields) {
      if (const auto* v = std::get_if<std::string>(&f.Val); v && f.Key == "error") error = *v;
    }
    const bool lostRace =
        error.find("deadlock detected") != std::string::npos || error.find("could not serialize") != std::string::npos;
    if (e.Message == "database transaction failed" && lostRace) continue;
    ADD_FAILURE() << "logged: " << e.Message << ": " << error;
  }
}

}  // namespace
}  // namespace vorerero::objectregistry::testing
