// Conflicting changes that run at once: each test holds back the racers on
// a lock until all of them wait, then lets them go, so that the loser meets
// a real serialization failure and is retried.
#include <mutex>
#include <set>
#include <thread>

#include "pkg/conf/store_test_fixture.h"
#include "pkg/pdb/pg_error.h"

namespace vorerero::conf {
namespace {

// The SQLSTATE of every statement that failed.
class FailureHook final : public pdb::QueryHook {
 public:
  void BeforeQuery(const pdb::QueryEvent&) override {}
  void AfterQuery(const pdb::QueryEvent& e) override {
    if (!e.Err) return;
    std::lock_guard lock(mu_);
    codes_.insert(pdb::SQLState(e.Err));
  }
  bool Saw(const std::string& code) const {
    std::lock_guard lock(mu_);
    return codes_.contains(code);
  }

 private:
  mutable std::mutex mu_;  // guards codes_
  std::set<std::string> codes_;
};

class ConcurrencyTest : public testing::StoreTest {
 protected:
  // A bucket of that name with encryption on, in a new region "A".
  void EncryptedBucket(const std::string& name) {
    AddBackend("mine", kUserEndpoint, {{"a", "A"}});
    ASSERT_TRUE(store_->AddVirtualBucket(ctx_, name, "A"));
    ASSERT_FALSE(store_->SetVirtualBucketEncryption(ctx_, name, true));
  }

  // A rotation whose key manager appends "+1" to the master key id.
  Error Rotate(const std::string& name) {
    auto key = store_->RotateKMSKey(
        ctx_, name, [](const KMSProvider&, const std::string& m) -> Result<std::string> { return m + "+1"; },
        [](const KMSProvider&, const std::string&) { return Error(); });
    return key ? Error() : key.error();
  }

  // Waits until n sessions of this database wait on a lock; bounded, so a
  // racer that never waits fails the test instead of hanging it.
  void WaitForLockWaiters(int n) {
    int waiting = 0;
    for (int i = 0; i < 2000 && waiting < n; ++i) {
      waiting = static_cast<int>(Count(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'"));
      if (waiting < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(waiting, n);
  }

  // Holds lock_sql in a transaction of its own, starts the racers one after
  // another, each once the ones before it wait on a lock, and then lets
  // them go: the racers queue for the held rows in the order given. Fails
  // the test if any statement met a deadlock.
  void Queue(const std::string& lock_sql, const std::vector<std::function<void()>>& racers) {
    auto failures = std::make_shared<FailureHook>();
    db_.Main().AddQueryHook(failures);
    auto blocker = db_.Begin(ctx_);
    ASSERT_TRUE(blocker) << blocker.error().Message();
    auto locked = blocker->Query(lock_sql);
    ASSERT_TRUE(locked) << locked.error().Message();
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < racers.size(); ++i) {
        threads.emplace_back(racers[i]);
        WaitForLockWaiters(static_cast<int>(i) + 1);
      }
      ASSERT_FALSE(blocker->Commit());
    }
    EXPECT_FALSE(failures->Saw("40P01")) << "a deadlock";
  }

  // Holds lock_sql in a transaction of its own while racers run; the
  // racers are released once n sessions of this database wait on a lock.
  void Race(const std::string& lock_sql, int n, const std::vector<std::function<void()>>& racers) {
    auto blocker = db_.Begin(ctx_);
    ASSERT_TRUE(blocker) << blocker.error().Message();
    auto locked = blocker->Query(lock_sql);
    ASSERT_TRUE(locked) << locked.error().Message();
    {
      std::vector<std::jthread> threads;
      for (const auto& racer : racers) threads.emplace_back(racer);
      WaitForLockWaiters(n);
      ASSERT_FALSE(blocker->Commit());
    }
  }
};

TEST_F(ConcurrencyTest, TwoChangesOfTheDefaultRegion) {
  AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}, {"c", "C"}});
  Error eb, ec;
  Race("SELECT id FROM virtual_regions WHERE is_default FOR UPDATE", 2,
       {[&] { eb = store_->SetDefaultVirtualRegion(ctx_, "B"); },
        [&] { ec = store_->SetDefaultVirtualRegion(ctx_, "C"); }});
  EXPECT_FALSE(eb) << eb.Message();
  EXPECT_FALSE(ec) << ec.Message();
  EXPECT_GE(retries_.load(), 1);
  std::string now = Text("SELECT string_agg(name, ',') FROM virtual_regions WHERE is_default");
  EXPECT_TRUE(now == "B" || now == "C") << now;
}

TEST_F(ConcurrencyTest, TwoBucketsOfOneName) {
  AddBackend("mine", kUserEndpoint, {{"a", "A"}, {"b", "B"}});
  Result<VirtualBucket> ra = Unexpected(Error()), rb = Unexpected(Error());
  Race("LOCK TABLE virtual_buckets IN SHARE ROW EXCLUSIVE MODE", 2,
       {[&] { ra = store_->AddVirtualBucket(ctx_, "photos", "A"); },
        [&] { rb = store_->AddVirtualBucket(ctx_, "photos", "B"); }});
  ASSERT_NE(ra.has_value(), rb.has_value());
  const Error& lost = ra ? rb.error() : ra.error();
  EXPECT_EQ(lost, ErrVirtualBucketNameInUse) << lost.Message();
  EXPECT_GE(retries_.load(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_buckets"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM upstream_buckets"), 3);
}

TEST_F(ConcurrencyTest, RotationRacingRevocation) {
  KMSProvider first{.Name = "first", .ProviderType = "vorerero"};
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, first, "f"));
  KMSProvider p{.Name = "own", .ProviderType = "vorerero"};
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, p, "m0"));
  Error rotated, revoked;
  Race("SELECT id FROM kms_providers WHERE name = 'own' FOR UPDATE", 2,
       {[&] { rotated = Rotate("own"); }, [&] { revoked = store_->RevokeActiveKMSKey(ctx_, "own"); }});
  EXPECT_FALSE(rotated) << rotated.Message();
  EXPECT_FALSE(revoked) << revoked.Message();
  EXPECT_GE(retries_.load(), 1);
  // Whichever went first, the keys agree with the provider: two keys, the
  // active one (if any) unrevoked and every other one revoked.
  std::string kms = p.ID.String();
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys WHERE kms_id = '" + kms + "'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys ek JOIN kms_providers kp ON kp.id = ek.kms_id "
                  "WHERE kp.id = '" +
                  kms + "' AND (ek.id = kp.active_key_id) = (ek.revoked_at IS NOT NULL)"),
            0);
}

TEST_F(ConcurrencyTest, RetriedRotationCallsTheKeyManagerAgainAndStoresOneKey) {
  KMSProvider p{.Name = "own", .ProviderType = "vorerero"};
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, p, "m0"));
  EncryptedBucket("photos");

  int processed = 0, completed = 0;
  auto key = store_->RotateKMSKey(
      ctx_, "own",
      [&](const KMSProvider&, const std::string& current) -> Result<std::string> {
        if (++processed == 1) {
          // A change committed after the rotation began, to a row that it
          // locks later: the rotation must start again.
          VORERERO_RETURN_IF_ERROR(
              db_.Exec(ctx_, "UPDATE virtual_buckets SET caching = NOT caching WHERE encryption_enabled"));
        }
        return current + "+" + std::to_string(processed);
      },
      [&](const KMSProvider&, const std::string&) {
        ++completed;
        return Error();
      });
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(processed, 2);
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(retries_.load(), 1);
  EXPECT_EQ(key->MasterKeyID, "m0+2");
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys"), 2);
  EXPECT_EQ(
      Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE deactivated_at IS NULL AND encryption_key_id = '" +
            key->ID.String() + "'"),
      1);
}

// A rotation of the default provider locks it, then the encrypted buckets,
// then their periods; switching a bucket's encryption off must not hold
// the bucket's period while it waits for the bucket row.
TEST_F(ConcurrencyTest, SwitchingEncryptionOffRacingARotation) {
  KMSProvider p{.Name = "own", .ProviderType = "vorerero"};
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, p, "m0"));
  EncryptedBucket("photos");
  Error rotated, off;
  Queue("SELECT id FROM virtual_buckets WHERE name = 'photos' FOR UPDATE",
        {[&] { rotated = Rotate("own"); }, [&] { off = store_->SetVirtualBucketEncryption(ctx_, "photos", false); }});
  EXPECT_FALSE(rotated) << rotated.Message();
  EXPECT_FALSE(off) << off.Message();
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_buckets WHERE encryption_enabled"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE deactivated_at IS NULL"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys"), 2);
}

// A change of the default provider writes the old default's row: it must
// lock that row before the encrypted buckets, as a rotation of it does.
TEST_F(ConcurrencyTest, ChangeOfDefaultProviderRacingARotationOfTheOldDefault) {
  KMSProvider one{.Name = "one", .ProviderType = "vorerero"};
  KMSProvider two{.Name = "two", .ProviderType = "vorerero"};
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, one, "m1"));
  ASSERT_FALSE(store_->AddKMSProvider(ctx_, two, "m2"));
  EncryptedBucket("photos");
  Error changed, rotated;
  Queue("SELECT id FROM virtual_buckets WHERE name = 'photos' FOR UPDATE",
        {[&] { changed = store_->SetDefaultKMSProvider(ctx_, "two"); }, [&] { rotated = Rotate("one"); }});
  EXPECT_FALSE(changed) << changed.Message();
  EXPECT_FALSE(rotated) << rotated.Message();
  EXPECT_EQ(Text("SELECT string_agg(name, ',') FROM kms_providers WHERE is_default"), "two");
  // The bucket's one open period is on the new default's active key.
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_bucket_used_keys uk JOIN kms_providers kp "
                  "ON kp.active_key_id = uk.encryption_key_id WHERE uk.deactivated_at IS NULL AND kp.name = 'two'"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_bucket_used_keys WHERE deactivated_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys ek JOIN kms_providers kp ON kp.id = ek.kms_id "
                  "WHERE kp.name = 'one'"),
            2);
}

// Two first adds both find no default and both claim it; the loser's retry
// starts again from its caller's unsaved record instead of refusing it as
// "already saved", and finds the default taken.
TEST_F(ConcurrencyTest, RetriedAddsStartFromTheCallersRecord) {
  KMSProvider p1{.Name = "one", .ProviderType = "vorerero"};
  KMSProvider p2{.Name = "two", .ProviderType = "vorerero"};
  Error e1, e2;
  Race("LOCK TABLE kms_providers IN SHARE ROW EXCLUSIVE MODE", 2,
       {[&] { e1 = store_->AddKMSProvider(ctx_, p1, "m1"); }, [&] { e2 = store_->AddKMSProvider(ctx_, p2, "m2"); }});
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_NE(p1.Default, p2.Default);
  EXPECT_EQ(Count("SELECT count(*) FROM kms_providers WHERE is_default"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM encryption_keys"), 2);
  int kms_retries = retries_.load();
  EXPECT_GE(kms_retries, 1);

  Backend b1 = NewBackend("b1", kUserEndpoint, "awsV4", {{"a", "A"}});
  Backend b2 = NewBackend("b2", "http://127.0.0.1:9001", "awsV4", {{"b", "B"}});
  Race("LOCK TABLE backends IN SHARE ROW EXCLUSIVE MODE", 2,
       {[&] { e1 = store_->AddBackend(ctx_, b1); }, [&] { e2 = store_->AddBackend(ctx_, b2); }});
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_GT(retries_.load(), kms_retries);
  bool d1 = b1.UpstreamRegions[0]->VirtualRegions[0]->Default;
  bool d2 = b2.UpstreamRegions[0]->VirtualRegions[0]->Default;
  EXPECT_NE(d1, d2);  // the caller sees the committed result
  EXPECT_EQ(Count("SELECT count(*) FROM virtual_regions WHERE is_default"), 1);
}

}  // namespace
}  // namespace vorerero::conf
