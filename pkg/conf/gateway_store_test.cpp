/*
 * Runs the gateway getters and setters against a database through the fixture's store_. The tests
 * go from the row as first created, through plain round trips and the set-once rule, to two
 * threads writing at once and a deleted row. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around a setter means that the write succeeded.
 */
#include <thread>

#include "pkg/conf/store_test_fixture.h"

namespace vorerero::conf {
namespace {

using GatewayTest = testing::StoreTest;

// Several expected values differ from the initializers in Gateway, such as 90 against 0 for the
// cache expiry and true against false for S3ApiEnabled, so a getter that never filled its field
// would fail here.
TEST_F(GatewayTest, FreshRowHasTheMigrationDefaults) {
  auto cache = store_->ReadCacheConfig(ctx_);
  ASSERT_TRUE(cache) << cache.error().Message();
  EXPECT_EQ(*cache, std::make_tuple(int64_t{90}, int64_t{80}, std::vector<std::string>{}));
  auto log = store_->LogConfig(ctx_);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, std::make_tuple(true, false, std::string()));
  EXPECT_EQ(store_->S3ApiEnabled(ctx_), true);
  EXPECT_EQ(store_->EDPEnabled(ctx_), false);
  EXPECT_EQ(store_->TikaURL(ctx_), "");
  EXPECT_EQ(store_->UITimezone(ctx_), "");
  auto secrets = store_->SecretStorageInfo(ctx_);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(*secrets, std::make_tuple(std::string("none"), std::string()));
}

// The second region holds quotes, a comma, braces and a backslash, which have a meaning in array
// or JSON text, and the third is empty. They must come back unchanged and in order.
TEST_F(GatewayTest, SettersStoreTheirValuesUnchecked) {
  // Values that no writer checks, odd elements of the region list included.
  std::vector<std::string> regions = {"86b72aeb-1c78-4b62-8b13-262f56752ba5", "a \"quoted\", {odd} \\ one", ""};
  ASSERT_FALSE(store_->SetReadCacheConfig(ctx_, -3, 0, regions));
  EXPECT_EQ(store_->ReadCacheConfig(ctx_).value(), std::make_tuple(int64_t{-3}, int64_t{0}, regions));
  // An empty list is written as NULL and has to read back as an empty list, not as an error.
  ASSERT_FALSE(store_->SetReadCacheConfig(ctx_, 0, 0, {}));
  EXPECT_EQ(store_->ReadCacheConfig(ctx_).value(), std::make_tuple(int64_t{0}, int64_t{0}, std::vector<std::string>{}));

  ASSERT_FALSE(store_->SetLogConfig(ctx_, false, true, "/var/log/vorerero.log"));
  EXPECT_EQ(store_->LogConfig(ctx_).value(), std::make_tuple(false, true, std::string("/var/log/vorerero.log")));
  EXPECT_EQ(store_->LogConsoleEnabled(ctx_), false);
  EXPECT_EQ(store_->LogFileEnabled(ctx_), true);
  EXPECT_EQ(store_->LogFilePath(ctx_), "/var/log/vorerero.log");

  ASSERT_FALSE(store_->SetTikaURL(ctx_, "not a url"));
  ASSERT_FALSE(store_->SetEDPEnabled(ctx_, true));
  ASSERT_FALSE(store_->SetUITimezone(ctx_, "Nowhere/Atlantis"));
  ASSERT_FALSE(store_->SetS3ApiEnabled(ctx_, false));
  EXPECT_EQ(store_->TikaURL(ctx_), "not a url");
  EXPECT_EQ(store_->EDPEnabled(ctx_), true);
  EXPECT_EQ(store_->UITimezone(ctx_), "Nowhere/Atlantis");
  EXPECT_EQ(store_->S3ApiEnabled(ctx_), false);
  // Each writer wrote the whole row back without losing the others.
  EXPECT_EQ(store_->LogFilePath(ctx_), "/var/log/vorerero.log");
}

TEST_F(GatewayTest, SecretsStorageKindIsSetOnce) {
  ASSERT_FALSE(store_->SetSecretStorageInfo(ctx_, "none", "first"));  // kind stays "none": may still be set
  ASSERT_FALSE(store_->SetSecretStorageInfo(ctx_, "postgres", "abc123"));
  Error err = store_->SetSecretStorageInfo(ctx_, "vault", "def456");
  EXPECT_TRUE(errors::Is(err, ErrSecretsStorageImmutable)) << err.Message();
  // The refused call must leave both the kind and the hash of the second call in place.
  EXPECT_EQ(store_->SecretStorageInfo(ctx_).value(), std::make_tuple(std::string("postgres"), std::string("abc123")));
}

TEST_F(GatewayTest, ConcurrentWritersOfDifferentFieldsKeepBoth) {
  // Retries back off here, briefly, as in production: without a wait the
  // loser of a round can meet the other writer's next round every time and
  // run out of attempts.
  PostgresStorage store(db_, db_.XPG(), pdb::RetryPolicy{.Sleep = [](const Context& ctx, std::chrono::milliseconds d) {
                          // Waits a fiftieth of the asked time, so a back-off of 100 ms takes 2
                          // ms.
                          ctx.WaitFor(d / 50);
                        }});
  constexpr int kRounds = 10;
  // One thread fills slots 0 to 9 and the other 10 to 19. They share no element, so the vector
  // needs no lock.
  std::vector<Error> errs(size_t{2} * kRounds);
  {
    // The block around the threads matters: their destructors join at its end, before errs is
    // read.
    std::jthread a([&] {
      for (int i = 0; i < kRounds; ++i) errs[i] = store.SetTikaURL(ctx_, "http://127.0.0.1:" + std::to_string(i));
    });
    std::jthread b([&] {
      for (int i = 0; i < kRounds; ++i) errs[kRounds + i] = store.SetUITimezone(ctx_, "Zone/" + std::to_string(i));
    });
  }
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Message();
  // Both fields must hold the value of round 9. A writer that put back a stale copy of the row
  // would have reset the other one's field.
  EXPECT_EQ(store_->TikaURL(ctx_), "http://127.0.0.1:" + std::to_string(kRounds - 1));
  EXPECT_EQ(store_->UITimezone(ctx_), "Zone/" + std::to_string(kRounds - 1));
}

TEST_F(GatewayTest, MissingRowIsTheDatabaseError) {
  Exec("DELETE FROM gateways");
  // Reader and writer both pass through selectGateway, so both give the same error.
  EXPECT_EQ(store_->TikaURL(ctx_).error(), pdb::ErrNoRows);
  EXPECT_EQ(store_->SetTikaURL(ctx_, "x"), pdb::ErrNoRows);
}

}  // namespace
}  // namespace vorerero::conf
