// The fixture of the registry's database tests: each test gets its own
// migrated database (copied from a template the binary migrates once), a
// virtual bucket in the write-back cache region, a registry over a runner
// that is never started (scheduled tasks stay rows to look at), and task
// providers that make recognisable tasks.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/conf/virtual_bucket.h"
#include "pkg/conf/virtual_region.h"
#include "pkg/objectregistry/register_object.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "pkg/task/postgres_runner.h"

namespace vorerero::objectregistry::testing {

using namespace std::chrono_literals;

// The system rows that the migrations create.
inline const UUID kWBCRegion = *UUID::Parse("000e8450-3b81-4541-86f0-b1c5a5923912");
inline const UUID kWBCUpstream = *UUID::Parse("000dedfc-15fe-4d43-a799-5fd45ab08bb8");
inline const UUID kRCRegion = *UUID::Parse("86b72aeb-1c78-4b62-8b13-262f56752ba5");

// Stand-ins for the task types that the bridge registers.
struct DeleteSegmentTask final : task::Task {
  std::string SegmentID;
  int RetryCounter = 0;
  task::RunResult Run(const Context&, task::Runner&) override { return {}; }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeleteSegmentTask, SegmentID, RetryCounter)

struct UploadProcessingTask final : task::Task {
  std::string ObjectID;
  std::string InstanceID;
  bool Copy = false;
  task::RunResult Run(const Context&, task::Runner&) override { return {}; }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UploadProcessingTask, ObjectID, InstanceID, Copy)

inline const UUID kDeleteSegmentType = *UUID::Parse("9bc1e18e-63e5-4c0f-83bd-e7b57d5f2aad");
inline const UUID kUploadProcessingType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0a01");

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    db_ = pdb::DB(database_.NewPool(16), pdb::Flavor::kPostgres, pdb::Pool());

    types_ = task::NewTypeRegistry();
    ASSERT_OK(types_->RegisterType("Delete Segment", kDeleteSegmentType, std::make_shared<DeleteSegmentTask>()));
    ASSERT_OK(
        types_->RegisterType("Upload Processing", kUploadProcessingType, std::make_shared<UploadProcessingTask>()));
    ASSERT_OK(RegisterTaskTypes(*types_));
    auto made = task::NewPostgresRunner(ctx_, types_, db_, "host",
                                        [l = logger_] { return std::static_pointer_cast<Logger>(l); });
    ASSERT_OK(made);
    runner_ = made->Runner;
    reg_ = std::make_shared<PgRegistry>(db_, runner_);
    RegisterDeleteSegmentTaskProvider([](const std::string& id) {
      auto t = std::make_shared<DeleteSegmentTask>();
      t->SegmentID = id;
      return t;
    });
    RegisterObjectUploadProcessingTaskProvider(
        [](const std::string& object, const UUID&, const std::string&, const std::string& instance, bool copy) {
          auto t = std::make_shared<UploadProcessingTask>();
          t->ObjectID = object;
          t->InstanceID = instance;
          t->Copy = copy;
          return t;
        });
    bucket_ = NewBucket("bucket", "Disabled");
  }

  void TearDown() override {
    DefaultRegistry.store(nullptr);
    reg_.reset();
    runner_.reset();
    db_.Close();
  }

  // A new active bucket in the write-back cache region.
  conf::VirtualBucket NewBucket(const std::string& name, const std::string& versioning) {
    conf::VirtualBucket b{.ID = UUID::NewRandom(),
                          .Name = name,
                          .State = "active",
                          .Versioning = versioning,
                          .VirtualRegionID = kWBCRegion};
    auto r = db_.Exec(ctx_,
                      "INSERT INTO virtual_buckets (id, name, state, virtual_region_id, versioning, caching, "
                      "encryption_enabled, created_at) VALUES ($1, $2, 'active', $3, $4, false, false, NOW())",
                      b.ID, name, kWBCRegion, versioning);
    EXPECT_OK(r);
    return b;
  }

  // An instance in the write-back cache with one shard.
  static SegmentInstance Instance(int64_t size = 5) {
    SegmentInstance i{.ID = UUID::NewRandom().String(), .VirtualRegionID = kWBCRegion};
    i.Shards.push_back({.ID = UUID::NewRandom().String(),
                        .UpstreamRegionID = kWBCUpstream,
                        .Size = size,
                        .BackendBucket = "wbc",
                        .BackendKey = UUID::NewRandom().String()});
    return i;
  }

  struct Put {
    std::string key;
    int64_t size = 5;
    bool versioned = false;
    std::string reuseSegment;  // a copy that reuses this segment
  };
  // Registers one version; the committed record.
  ObjectInfo Register(const conf::VirtualBucket& b, const Put& p) {
    auto tx = reg_->RegisterVirtualObject(
        ctx_, ObjectArgs{.Name = p.key, .Bucket = b, .IsCopyAction = !p.reuseSegment.empty()});
    EXPECT_OK(tx);
    tx->SetVersioned(p.versioned);
    tx->SetSize(p.size);
    tx->SetETag("etag-" + p.key);
    if (p.reuseSegment.empty()) {
      tx->SetNewSegmentInstance(Instance(p.size));
    } else {
      tx->SetExistingSegmentID(p.reuseSegment);
    }
    EXPECT_OK(tx->Commit());
    return tx->GetVirtualObjectInfo();
  }
  ObjectInfo Register(const Put& p) { return Register(bucket_, p); }

  int64_t Count(const std::string& sql) {
    auto r = db_.QueryRow(ctx_, sql);
    EXPECT_OK(r);
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }
  int64_t Rows(const std::string& table, const std::string& where = "true") {
    return Count("SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // Scheduled tasks whose description starts with prefix.
  int64_t Tasks(const std::string& prefix) { return Rows("tasks", "description LIKE '" + prefix + "%'"); }
  // The segment of o's only link.
  static std::string SegmentOf(const ObjectInfo& o) {
    return o.ObjectSegments.empty() ? "" : o.ObjectSegments[0].SegmentID;
  }
  // The stored segment of o's only link, read back.
  std::string StoredSegmentOf(const ObjectInfo& o) {
    auto got = reg_->GetVirtualObjectVersion(ctx_, bucket_, o.Key, o.VersionID.empty() ? "null" : o.VersionID);
    return got ? SegmentOf(*got) : "";
  }
  bool Tombstoned(const std::string& segment) { return Rows("segments", "id = '" + segment + "' AND tombstone") == 1; }
  // Every `event` (INSERT, UPDATE or DELETE) of a row of table fails, with
  // message as its error, until Allow(table).
  void Refuse(const std::string& table, const std::string& event, const std::string& message) {
    ASSERT_OK(db_.Exec(ctx_, "CREATE FUNCTION refuse_" + table + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " +
                                 "RAISE EXCEPTION '" + message + "'; END $$"));
    ASSERT_OK(db_.Exec(ctx_, "CREATE TRIGGER refuse BEFORE " + event + " ON " + table +
                                 " FOR EACH ROW EXECUTE FUNCTION refuse_" + table + "()"));
  }
  void Allow(const std::string& table) {
    ASSERT_OK(db_.Exec(ctx_, "DROP TRIGGER refuse ON " + table));
    ASSERT_OK(db_.Exec(ctx_, "DROP FUNCTION refuse_" + table + "()"));
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_reg_"};
  pdb::DB db_;
  std::shared_ptr<task::TypeRegistry> types_;
  std::shared_ptr<pdb::testing::RecordingLogger> logger_ = std::make_shared<pdb::testing::RecordingLogger>();
  std::shared_ptr<task::Runner> runner_;
  std::shared_ptr<PgRegistry> reg_;
  conf::VirtualBucket bucket_;
};

}  // namespace vorerero::objectregistry::testing
