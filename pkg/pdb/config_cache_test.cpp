// The configuration cache against a migrated database: what it serves from
// memory, and when a change, of this handle or of another, is seen.
#include "pkg/pdb/config_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/pdb/db.h"
#include "pkg/pdb/testing/scoped_database.h"

namespace vorerero::pdb::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTimezone = "SELECT ui_timezone FROM gateways";

class ConfigCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(sdb_);
    hook_ = std::make_shared<RecordingHook>();
    pool_ = sdb_.NewPool(4);
    pool_.AddQueryHook(hook_);
    other_ = sdb_.NewPool(2);
  }
  void TearDown() override {
    pool_.Close();
    other_.Close();
  }

  DB handle(std::chrono::milliseconds interval) const {
    return DB(pool_, Flavor::kPostgres, Pool()).WithConfigCache({.CheckInterval = interval});
  }
  // The time zone as db reads it, and the statements that cost.
  std::pair<std::string, size_t> timezone(const DB& db) {
    const size_t before = hook_->Queries().size();
    auto rows = db.ConfigQuery(ctx_, kTimezone);
    EXPECT_OK(rows);
    std::string tz = rows && !rows->empty() ? (*rows)[0].Get<std::string>(0).value_or("?") : "?";
    return {tz, hook_->Queries().size() - before};
  }
  // A change committed through another process's connection.
  void setTimezone(const std::string& tz) { EXPECT_OK(other_.Exec(ctx_, "UPDATE gateways SET ui_timezone = $1", tz)); }

  Context ctx_ = Context::Background();
  ScopedDatabase sdb_{"t_confcache_"};
  std::shared_ptr<RecordingHook> hook_;
  Pool pool_;
  Pool other_;
};

TEST_F(ConfigCacheTest, ServesFromMemoryWithinTheInterval) {
  DB db = handle(1h);
  setTimezone("Europe/Paris");
  EXPECT_EQ(timezone(db), std::make_pair(std::string("Europe/Paris"), size_t{2})) << "version and the read";
  EXPECT_EQ(timezone(db), std::make_pair(std::string("Europe/Paris"), size_t{0}));
  // Another statement, or the same with other values, is an entry of its own.
  auto before = hook_->Queries().size();
  ASSERT_OK(db.ConfigQuery(ctx_, "SELECT ui_timezone FROM gateways WHERE $1", true));
  ASSERT_OK(db.ConfigQuery(ctx_, "SELECT ui_timezone FROM gateways WHERE $1", false));
  ASSERT_OK(db.ConfigQuery(ctx_, "SELECT ui_timezone FROM gateways WHERE $1", false));
  EXPECT_EQ(hook_->Queries().size() - before, 2u);
  // A handle without a cache reads every time.
  DB plain(pool_, Flavor::kPostgres, Pool());
  EXPECT_EQ(timezone(plain).second, 1u);
  EXPECT_EQ(timezone(plain).second, 1u);
}

// Whoever changed the row, the next read after the bound sees it; this
// handle's own changes are seen at once.
TEST_F(ConfigCacheTest, SeesEveryCommittedChangeWithinTheBound) {
  struct changeCase {
    std::string name;
    std::chrono::milliseconds interval;
    bool own;  // through this handle, which then says so
  } cases[] = {
      {"another process, interval 0", 0ms, false},
      {"another process, interval 50ms", 50ms, false},
      {"this process, interval 1h", 1h, true},
  };
  int n = 0;
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DB db = handle(c.interval);
    setTimezone("before");
    ASSERT_EQ(timezone(db).first, "before");
    const std::string after = "after" + std::to_string(++n);
    const auto committed = std::chrono::steady_clock::now();
    if (c.own) {
      ASSERT_OK(db.Exec(ctx_, "UPDATE gateways SET ui_timezone = $1", after));
      db.ConfigChanged();
    } else {
      setTimezone(after);
    }
    if (!c.own) std::this_thread::sleep_until(committed + c.interval);
    EXPECT_EQ(timezone(db).first, after);
  }
}

TEST_F(ConfigCacheTest, EveryConfigurationTableMovesTheVersion) {
  const char* changes[] = {
      "UPDATE backends SET name = name",
      "UPDATE upstream_regions SET name = name",
      "UPDATE virtual_regions SET name = name",
      "UPDATE region_links SET id = id",
      "UPDATE virtual_buckets SET name = name",
      "UPDATE upstream_buckets SET name = name",
      "UPDATE virtual_bucket_used_keys SET activated_at = activated_at",
      "UPDATE kms_providers SET name = name",
      "UPDATE encryption_keys SET master_key_id = master_key_id",
      "UPDATE gateways SET ui_timezone = ui_timezone",
      "DELETE FROM secrets WHERE key = 'none'",
      "DELETE FROM iam_bucket_based_policies WHERE bucket = 'none'",
  };
  auto version = [&] {
    auto row = other_.QueryRow(ctx_, "SELECT version FROM config_version");
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  };
  for (const char* change : changes) {
    const int64_t before = version();
    ASSERT_OK(other_.Exec(ctx_, change));
    EXPECT_GT(version(), before) << change;
  }
  // Tables outside the configuration leave it alone.
  const int64_t before = version();
  ASSERT_OK(other_.Exec(ctx_, "DELETE FROM objects WHERE false"));
  EXPECT_EQ(version(), before);
}

TEST_F(ConfigCacheTest, ServesNothingCachedWhileTheVersionCannotBeRead) {
  DB db = handle(0ms);
  setTimezone("before");
  ASSERT_EQ(timezone(db).first, "before");
  // The version row goes (the look at it fails) and a change commits.
  ASSERT_OK(other_.Exec(ctx_, "DELETE FROM config_version"));
  setTimezone("after");
  EXPECT_EQ(timezone(db).first, "after");
  EXPECT_EQ(timezone(db).second, 2u) << "the failed look, then the row itself";
  ASSERT_OK(other_.Exec(ctx_, "INSERT INTO config_version (version) VALUES (100)"));
  EXPECT_EQ(timezone(db).first, "after");
  EXPECT_EQ(timezone(db).second, 1u) << "cached again, the version checked";
}

}  // namespace
}  // namespace vorerero::pdb::testing
