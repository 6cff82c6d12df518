// Two processes on one database, each with its own configuration cache: a
// change made through one is seen by the other's next read after the
// bound, and a read the cache holds costs no statement.
#include <latch>
#include <thread>

#include "pkg/conf/store_test_fixture.h"

namespace vorerero::conf {
namespace {

using namespace std::chrono_literals;

// A store with a cache of its own, as another server process has, and the
// statements it sends.
struct process {
  process(const pdb::testing::ScopedDatabase& database, std::chrono::milliseconds interval)
      : hook(std::make_shared<pdb::testing::RecordingHook>()) {
    pdb::Pool main = database.NewPool(4);
    main.AddQueryHook(hook);
    db = pdb::DB(main, pdb::Flavor::kPostgres, pdb::Pool()).WithConfigCache({.CheckInterval = interval});
    store = std::make_unique<PostgresStorage>(db, pdb::Pool());
  }
  ~process() { db.Close(); }
  // The statements it sent, and the configuration reads among them: the
  // cache's looks at the change log (and their prunes), which it may send
  // ahead of any read, are not reads.
  size_t statements() const { return hook->Queries().size(); }
  size_t configReads() const {
    size_t n = 0;
    for (const std::string& q : hook->Queries()) {
      if (q != pdb::ConfigCache::kCheckStatement && !q.starts_with("DELETE FROM config_changes")) ++n;
    }
    return n;
  }

  std::shared_ptr<pdb::testing::RecordingHook> hook;
  pdb::DB db;
  std::unique_ptr<PostgresStorage> store;
};

class CachedReadsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    AddBackend("mine", kUserEndpoint, {{"a", "A"}});
    other_ = AddBackend("other", "http://127.0.0.1:9001", {{"b", "B"}});
  }
  conf::Backend other_;
};

TEST_F(CachedReadsTest, AChangeOnOneProcessIsSeenByTheOtherAfterTheBound) {
  constexpr auto kBound = 200ms;
  process a(database_, kBound);
  process b(database_, kBound);
  auto bucketActive = [&] { return b.store->VirtualBucket(ctx_, "photos", {"active"}).has_value(); };
  auto regionActive = [&] { return b.store->VirtualRegionByName(ctx_, "B", {"active"}).has_value(); };
  auto s3Disabled = [&] { return !b.store->S3ApiEnabled(ctx_).value_or(true); };
  struct changeCase {
    std::string name;
    std::function<bool()> seen;     // on b
    std::function<Error()> change;  // on a
  } cases[] = {
      {"a bucket created", bucketActive,
       [&]() -> Error {
         VORERERO_RETURN_IF_ERROR(a.store->AddVirtualBucket(ctx_, "photos", "A"));
         return a.store->ActivateVirtualBucket(ctx_, "photos");
       }},
      {"the S3 API switched off", s3Disabled, [&] { return a.store->SetS3ApiEnabled(ctx_, false); }},
      {"a region retired", [&] { return !regionActive(); }, [&] { return a.store->RetireBackend(ctx_, other_.ID); }},
  };
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.seen()) << "before the change";
    const size_t before = b.configReads();
    ASSERT_FALSE(c.seen());
    EXPECT_EQ(b.configReads(), before) << "read again from memory";
    ASSERT_OK(c.change());
    const auto committed = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(committed + kBound);
    EXPECT_TRUE(c.seen());
    EXPECT_TRUE(c.seen());
  }
}

// The configuration a GET reads: on a warm cache within the interval no
// statement at all, after it looks at the change log alone (how many, and
// whether one runs on the cache's own thread first, is the scheduler's
// choice).
TEST_F(CachedReadsTest, ARequestsConfigurationReadsCostNoStatementWhenCached) {
  ASSERT_OK(store_->AddVirtualBucket(ctx_, "photos", "A"));
  ASSERT_OK(store_->ActivateVirtualBucket(ctx_, "photos"));
  auto request = [&](process& p) {
    const size_t before = p.statements();
    EXPECT_OK(p.store->S3ApiEnabled(ctx_));
    auto vb = p.store->VirtualBucket(ctx_, "photos", {"active"});
    EXPECT_OK(vb);
    if (vb) {
      EXPECT_OK(p.store->VirtualRegionByID(ctx_, vb->VirtualRegionID.String(), {"*"}));
    }
    EXPECT_OK(p.store->ReadCacheVirtualRegion(ctx_));
    EXPECT_OK(p.store->WriteBackCacheVirtualRegion(ctx_));
    EXPECT_OK(p.store->ReadCacheConfig(ctx_));
    return p.statements() - before;
  };
  process p(database_, 1h);
  EXPECT_GT(request(p), 1u) << "a cold cache reads the rows";
  EXPECT_EQ(request(p), 0u);
  EXPECT_EQ(request(p), 0u);
  constexpr auto kInterval = 300ms;
  process checked(database_, kInterval);
  (void)request(checked);
  // Every look before this point vouches for less than the sleep, so one at
  // least comes after it: a late look ahead, or the second request's own.
  const size_t statementsBefore = checked.statements();
  const size_t readsBefore = checked.configReads();
  std::this_thread::sleep_for(kInterval);
  (void)request(checked);
  EXPECT_GE(checked.statements(), statementsBefore + 1) << "the interval has passed: the log is looked at";
  EXPECT_EQ(checked.configReads(), readsBefore) << "the log, nothing else";
  // This process's own change drops the cache at once.
  ASSERT_OK(p.store->SetVirtualBucketVersioning(ctx_, "photos", "Enabled"));
  auto vb = p.store->VirtualBucket(ctx_, "photos", {"active"});
  ASSERT_OK(vb);
  EXPECT_EQ(vb->Versioning, "Enabled");
}

// Records handed out are the caller's own, even when they come from memory.
TEST_F(CachedReadsTest, ACachedRecordIsTheCallersOwn) {
  process p(database_, 1h);
  auto first = p.store->VirtualRegionByName(ctx_, "A", {"active"});
  ASSERT_OK(first);
  ASSERT_FALSE(first->UpstreamRegions.empty());
  first->Name = "changed";
  first->UpstreamRegions.front()->Name = "changed";
  auto second = p.store->VirtualRegionByName(ctx_, "A", {"active"});
  ASSERT_OK(second);
  EXPECT_EQ(second->Name, "A");
  EXPECT_EQ(second->UpstreamRegions.front()->Name, "a");
}

// Bucket creations at once, each a serializable change of its own: their
// log rows are theirs alone, so none waits for another's commit and none
// runs out of attempts. (With one shared version row every overlapping pair
// conflicted, and a burst exhausted the retries.) The name checks of a burst
// can still meet in one index page, so the retries wait as in the server:
// without the waits, sixteen losers retrying together can lose ten times.
TEST_F(CachedReadsTest, ConcurrentBucketCreationsAllSucceed) {
  constexpr int kThreads = 16;
  // A connection each, so that every creation overlaps every other.
  pdb::DB db(database_.NewPool(kThreads), pdb::Flavor::kPostgres, pdb::Pool());
  PostgresStorage store(db, pdb::Pool(), pdb::RetryPolicy{});
  std::latch start(kThreads);
  std::vector<Error> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "burst-" + std::to_string(i);
      start.arrive_and_wait();
      auto vb = store.AddVirtualBucket(ctx_, name, "A");
      failures[i] = vb ? store.ActivateVirtualBucket(ctx_, name) : vb.error();
    });
  }
  for (auto& t : threads) t.join();
  db.Close();
  for (int i = 0; i < kThreads; ++i) EXPECT_OK(failures[i]) << "burst-" << i;
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_buckets WHERE name LIKE 'burst-%' AND state = 'active'"), kThreads);
}

}  // namespace
}  // namespace vorerero::conf
