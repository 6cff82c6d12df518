// The configuration cache against a migrated database: what it serves from
// memory, and when a change, of this handle or of another, is seen.
#include "pkg/pdb/config_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/pdb/config_listener.h"
#include "pkg/pdb/config_scope.h"
#include "pkg/pdb/db.h"
#include "pkg/pdb/dsn.h"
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
  std::pair<std::string, size_t> timezone(const DB& db) { return timezone(db, ctx_); }
  std::pair<std::string, size_t> timezone(const DB& db, const Context& ctx) {
    const size_t before = hook_->Queries().size();
    auto rows = db.ConfigQuery(ctx, kTimezone);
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

// With a listener, a change of another process drops the entries as its
// notice arrives, long before the next look is due; after the listening
// session is cut another one is opened and goes on hearing.
TEST_F(ConfigCacheTest, AListenerDropsTheEntriesAtAnotherProcesssChange) {
  DB db = handle(1h);
  auto dsn = ParseDSN(sdb_.URL());
  ASSERT_OK(dsn);
  ConfigListener listener(dsn->ConnParams(), [&db] { db.ConfigChanged(); });
  // The listening session's backend once its LISTEN has committed, 0
  // while there is none.
  auto listeningBackend = [&] {
    auto row = other_.QueryRow(ctx_,
                               "SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE "
                               "datname = current_database() AND state = 'idle' AND query = $1",
                               std::string(ConfigListener::kListenStatement));
    return row ? row->Get<int32_t>(0).value_or(0) : 0;
  };
  auto awaitListenerOtherThan = [&](int32_t old) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int32_t pid = listeningBackend(); std::chrono::steady_clock::now() < until; pid = listeningBackend()) {
      if (pid != 0 && pid != old && listener.Listening()) return pid;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  };
  auto seenWithin10s = [&](const std::string& tz) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (timezone(db).first == tz) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  const int32_t first = awaitListenerOtherThan(0);
  ASSERT_NE(first, 0);
  setTimezone("before");
  ASSERT_TRUE(seenWithin10s("before"));
  // The notice of "before" may still be on its way: once it is in, the
  // entry stays.
  const auto quiet = std::chrono::steady_clock::now() + 10s;
  while (timezone(db).second != 0 && std::chrono::steady_clock::now() < quiet) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timezone(db), std::make_pair(std::string("before"), size_t{0}));
  setTimezone("after");
  EXPECT_TRUE(seenWithin10s("after"));
  EXPECT_EQ(timezone(db).second, 0u) << "cached again";

  ASSERT_OK(other_.Exec(ctx_, "SELECT pg_terminate_backend($1)", first));
  ASSERT_NE(awaitListenerOtherThan(first), 0) << "listening again";
  setTimezone("again");
  EXPECT_TRUE(seenWithin10s("again"));
}

// With every read due for a look (interval 0), a request's first read
// looks and those after it are served under that look, the change of
// another process committed meanwhile included; the next request looks
// and sees it. A change of this process, or a failed look, leaves the
// request's later reads no look to stand on.
TEST_F(ConfigCacheTest, ARequestsLaterReadsStandOnItsFirstLook) {
  DB db = handle(0ms);
  setTimezone("before");
  const Context first = WithConfigReadScope(ctx_);
  EXPECT_EQ(timezone(db, first), std::make_pair(std::string("before"), size_t{2})) << "the look and the read";
  setTimezone("after");
  EXPECT_EQ(timezone(db, first), std::make_pair(std::string("before"), size_t{0}));
  EXPECT_EQ(timezone(db, first), std::make_pair(std::string("before"), size_t{0}));
  const Context second = WithConfigReadScope(ctx_);
  EXPECT_EQ(timezone(db, second), std::make_pair(std::string("after"), size_t{2}));
  EXPECT_EQ(timezone(db, second), std::make_pair(std::string("after"), size_t{0}));
  EXPECT_EQ(timezone(db).second, 1u) << "a read outside a request looks every time";

  ASSERT_OK(db.Exec(ctx_, "UPDATE gateways SET ui_timezone = 'own'"));
  db.ConfigChanged();
  EXPECT_EQ(timezone(db, second).first, "own");

  const Context third = WithConfigReadScope(ctx_);
  ASSERT_EQ(timezone(db, third).first, "own");
  pool_.Close();  // every look fails from here on
  EXPECT_FALSE(db.ConfigQuery(ctx_, kTimezone));
  EXPECT_FALSE(db.ConfigQuery(third, kTimezone)) << "nothing cached is served once a look failed";
}

TEST_F(ConfigCacheTest, EveryConfigurationTableLogsItsChanges) {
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
      "UPDATE iam_users SET name = name",
      "DELETE FROM iam_login_profiles WHERE false",
      "DELETE FROM iam_access_keys WHERE false",
      "DELETE FROM iam_user_policies WHERE false",
      "DELETE FROM iam_groups WHERE false",
      "DELETE FROM iam_group_policies WHERE false",
      "DELETE FROM iam_group_members WHERE false",
      "DELETE FROM iam_managed_policies WHERE false",
      "DELETE FROM iam_policy_versions WHERE false",
      "DELETE FROM iam_managed_policy_users WHERE false",
      "DELETE FROM iam_managed_policy_groups WHERE false",
      "DELETE FROM iam_permissions_boundary WHERE false",
  };
  auto logged = [&] {
    auto row = other_.QueryRow(ctx_, "SELECT count(*) FROM config_changes");
    return row ? row->Get<int64_t>(0).value_or(-1) : -1;
  };
  for (const char* change : changes) {
    const int64_t before = logged();
    ASSERT_OK(other_.Exec(ctx_, change));
    EXPECT_EQ(logged(), before + 1) << change;
  }
  // One row per transaction, however many statements it has.
  {
    const int64_t before = logged();
    auto tx = other_.Begin(ctx_);
    ASSERT_OK(tx);
    ASSERT_OK(tx->Exec("UPDATE gateways SET ui_timezone = ui_timezone"));
    ASSERT_OK(tx->Exec("UPDATE backends SET name = name"));
    ASSERT_OK(tx->Commit());
    EXPECT_EQ(logged(), before + 1);
  }
  // Tables outside the configuration leave it alone.
  const int64_t before = logged();
  ASSERT_OK(other_.Exec(ctx_, "DELETE FROM objects WHERE false"));
  EXPECT_EQ(logged(), before);
}

// Two overlapping serializable changes of the configuration both commit:
// the log holds no row they both write. (A shared version row made the
// second wait for the first and then fail to serialize.)
TEST_F(ConfigCacheTest, OverlappingChangesDoNotConflictOnTheLog) {
  auto first = pool_.Begin(ctx_);
  auto second = other_.Begin(ctx_);
  ASSERT_OK(first);
  ASSERT_OK(second);
  for (Tx* tx : {&*first, &*second}) {
    ASSERT_OK(tx->Exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"));
    // Past this the test has failed: the second change waits on the first.
    ASSERT_OK(tx->Exec("SET LOCAL lock_timeout = '10s'"));
  }
  ASSERT_OK(first->Exec("UPDATE gateways SET ui_timezone = ui_timezone"));
  ASSERT_OK(second->Exec("DELETE FROM iam_bucket_based_policies WHERE bucket = 'none'"));
  EXPECT_OK(first->Commit());
  EXPECT_OK(second->Commit());
}

TEST_F(ConfigCacheTest, ServesNothingCachedWhileTheVersionCannotBeRead) {
  DB db = handle(0ms);
  setTimezone("before");
  ASSERT_EQ(timezone(db).first, "before");
  // The log cannot be read (the look at it fails) and a change commits.
  ASSERT_OK(other_.Exec(ctx_, "ALTER TABLE config_changes RENAME COLUMN xid TO hidden"));
  setTimezone("after");
  EXPECT_EQ(timezone(db).first, "after");
  EXPECT_EQ(timezone(db).second, 2u) << "the failed look, then the row itself";
  ASSERT_OK(other_.Exec(ctx_, "ALTER TABLE config_changes RENAME COLUMN hidden TO xid"));
  EXPECT_EQ(timezone(db).first, "after");
  EXPECT_EQ(timezone(db).second, 1u) << "cached again, the log checked";
}

// The bound is per entry: the least recently used goes, and names that
// exist nowhere (each an empty answer, cached too) cannot flush the rest.
TEST_F(ConfigCacheTest, EvictsTheLeastRecentlyUsedEntryPastTheBound) {
  DB db(pool_, Flavor::kPostgres, Pool());
  db = db.WithConfigCache({.CheckInterval = 1h, .MaxEntries = 8});
  ASSERT_EQ(timezone(db).second, 2u) << "the look and the read";
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const size_t before = hook_->Queries().size();
    auto missing =
        db.ConfigQuery(ctx_, "SELECT name FROM virtual_buckets WHERE name = $1", "missing" + std::to_string(i));
    ASSERT_OK(missing);
    EXPECT_TRUE(missing->empty());
    EXPECT_EQ(hook_->Queries().size() - before, 1u);
    EXPECT_EQ(timezone(db).second, 0u) << "the hot entry stays";
  }
  const size_t before = hook_->Queries().size();
  ASSERT_OK(db.ConfigQuery(ctx_, "SELECT name FROM virtual_buckets WHERE name = $1", "missing99"));
  EXPECT_EQ(hook_->Queries().size(), before) << "a missing name is answered from memory";
  ASSERT_OK(db.ConfigQuery(ctx_, "SELECT name FROM virtual_buckets WHERE name = $1", "missing0"));
  EXPECT_EQ(hook_->Queries().size(), before + 1) << "long evicted";
}

// A caller whose context ended makes the due look fail; the entries stay
// for everyone else, who look again and are served from memory.
TEST_F(ConfigCacheTest, OneCallersCancelledLookKeepsTheEntries) {
  DB db = handle(0ms);
  setTimezone("kept");
  ASSERT_EQ(timezone(db).first, "kept");
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(db.ConfigQuery(cancelled, kTimezone));
  EXPECT_EQ(timezone(db), std::make_pair(std::string("kept"), size_t{1})) << "the look alone";
}

// Log rows are pruned once old; a process that has not looked for longer
// than that treats its entries as stale instead of missing the change.
TEST_F(ConfigCacheTest, AChangePrunedFromTheLogIsNotMissed) {
  constexpr auto kKeep = 200ms;
  auto cached = [&] {
    return DB(pool_, Flavor::kPostgres, Pool()).WithConfigCache({.CheckInterval = 0ms, .LogKeep = kKeep});
  };
  DB idle = cached();
  DB pruner = cached();
  setTimezone("before");
  ASSERT_EQ(timezone(idle).first, "before");
  ASSERT_EQ(timezone(pruner).first, "before");
  setTimezone("after");
  ASSERT_EQ(timezone(pruner).first, "after");
  // Each look past kKeep deletes the rows visible in the snapshot kept by
  // the look kKeep before it: the second one holds the change.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(kKeep);
    ASSERT_EQ(timezone(pruner).first, "after");
  }
  auto left = other_.QueryRow(ctx_, "SELECT count(*) FROM config_changes");
  ASSERT_OK(left);
  ASSERT_EQ(left->Get<int64_t>(0).value_or(-1), 0) << "the change's row is gone";
  EXPECT_EQ(timezone(idle).first, "after");
}

// Past half the interval a read is served at once and the cache's own
// thread looks at the log; the read after the interval's end then needs no
// look of its own.
TEST_F(ConfigCacheTest, LooksAheadWithoutMakingReadsWait) {
  constexpr auto kInterval = 600ms;
  DB db = handle(kInterval);
  setTimezone("ahead");
  auto mine = std::make_shared<RecordingHook>(RecordingHook::ThisThreadOnly);
  pool_.AddQueryHook(mine);
  auto readsHere = [&] {
    const size_t before = mine->Queries().size();
    EXPECT_EQ(timezone(db).first, "ahead");
    return mine->Queries().size() - before;
  };
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(readsHere(), 2u) << "the look and the read";
  const size_t looks = hook_->Queries().size();
  std::this_thread::sleep_until(first + kInterval * 2 / 3);
  EXPECT_EQ(readsHere(), 0u) << "past half the interval: from memory";
  const auto asked = std::chrono::steady_clock::now();
  while (hook_->Queries().size() == looks && std::chrono::steady_clock::now() < asked + 5s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(hook_->Queries().size(), looks + 1) << "one look, by the cache's thread";
  EXPECT_EQ(hook_->Queries().back(), ConfigCache::kCheckStatement);
  // The look began after `asked`, so it vouches until asked + kInterval.
  std::this_thread::sleep_until(first + kInterval + 20ms);
  if (std::chrono::steady_clock::now() < asked + kInterval) EXPECT_EQ(readsHere(), 0u) << "the look ahead vouches";
}

// Readers on many threads while changes commit, on another process and on
// this one: no read that starts after the bound of a change sees a value
// from before it. Values only grow, so "from before" is "smaller".
TEST_F(ConfigCacheTest, ConcurrentReadersSeeEveryChangeWithinTheBound) {
  constexpr auto kInterval = 20ms;
  constexpr int kReaders = 6;
  constexpr int kChanges = 30;
  DB db = handle(kInterval);
  setTimezone("0");
  using Clock = std::chrono::steady_clock;
  struct seen {
    Clock::time_point started;
    int value;
  };
  std::vector<std::vector<seen>> reads(kReaders);
  std::vector<std::pair<Clock::time_point, int>> visibleBy;  // the value every read from then on sees at least
  std::atomic<bool> done{false};
  std::latch ready(kReaders + 1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ready.arrive_and_wait();
      while (!done.load()) {
        const auto started = Clock::now();
        auto rows = db.ConfigQuery(ctx_, kTimezone);
        if (!rows || rows->empty()) continue;
        reads[i].push_back({started, std::stoi((*rows)[0].Get<std::string>(0).value_or("-1"))});
      }
    });
  }
  ready.arrive_and_wait();
  for (int v = 1; v <= kChanges; ++v) {
    const std::string text = std::to_string(v);
    if (v % 3 == 0) {
      // Through this process: seen at once after the cache is told.
      ASSERT_OK(db.Exec(ctx_, "UPDATE gateways SET ui_timezone = $1", text));
      db.ConfigChanged();
      visibleBy.emplace_back(Clock::now(), v);
    } else {
      setTimezone(text);
      visibleBy.emplace_back(Clock::now() + kInterval, v);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + v % 7));
  }
  std::this_thread::sleep_for(kInterval * 2);
  done.store(true);
  for (auto& t : readers) t.join();
  size_t checked = 0;
  for (int i = 0; i < kReaders; ++i) {
    for (const seen& r : reads[i]) {
      int floor = 0;
      for (const auto& [at, v] : visibleBy) {
        if (r.started >= at) floor = v;
      }
      ASSERT_GE(r.value, floor) << "reader " << i << ", a read that started after the change's bound";
      ++checked;
    }
    ASSERT_FALSE(reads[i].empty());
  }
  EXPECT_GT(checked, static_cast<size_t>(kChanges));
  EXPECT_EQ(timezone(db).first, std::to_string(kChanges)) << "a read after every bound";
}

// A read that takes the generation of a drop still on its way through the
// shards must not find, nor keep in its thread's front, an entry from
// before the drop's change. Large filler entries make each shard's drop
// slow, so readers often land between the generation's move and the drop
// of the timezone's shard.
TEST_F(ConfigCacheTest, AReadDuringADropKeepsNothingFromBeforeIt) {
  constexpr int kReaders = 6;
  constexpr int kRounds = 40;
  constexpr int kFillers = 16;
  DB db = handle(10'000ms);
  ASSERT_OK(db.Exec(ctx_, "UPDATE gateways SET ui_timezone = '0'"));
  db.ConfigChanged();
  std::atomic<int> floor{0};  // the value every read starting now must see at least
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::latch ready(kReaders + 1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ready.arrive_and_wait();
      for (int n = i; !done.load(); ++n) {
        (void)db.ConfigQuery(ctx_, "SELECT g FROM gateways, generate_series(1, 5000 + $1::int) g", n % kFillers);
        const int atLeast = floor.load();
        auto rows = db.ConfigQuery(ctx_, kTimezone);
        if (!rows || rows->empty()) continue;
        if (std::stoi((*rows)[0].Get<std::string>(0).value_or("-1")) < atLeast) stale.fetch_add(1);
      }
    });
  }
  ready.arrive_and_wait();
  for (int v = 1; v <= kRounds; ++v) {
    EXPECT_OK(
        db.Exec(ctx_, "UPDATE gateways SET ui_timezone = $1", std::to_string(v)));  // the readers are joined below
    db.ConfigChanged();
    floor.store(v);
    std::this_thread::sleep_for(5ms);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0) << "reads that started after a change was known served a record from before it";
}

}  // namespace
}  // namespace vorerero::pdb::testing
