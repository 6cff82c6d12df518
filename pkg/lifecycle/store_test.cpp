/*
 * Runs the Postgres store against a scoped database, with buckets inserted directly by SQL in
 * various states. A single test follows the life of a configuration: not found, put, read back,
 * listed by action, replaced concurrently, deleted, and removed along with its bucket. The steps
 * share the same rows, so their order matters.
 */
#include "pkg/lifecycle/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pkg/pdb/testing/scoped_database.h"

namespace vorerero::lifecycle {
namespace {

class LifecycleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(sdb_);
    pool_ = sdb_.NewPool(4);
    db_ = pdb::DB(pool_, pdb::Flavor::kPostgres, pdb::Pool());
    store_ = NewPostgresStore(db_);
  }
  // A bucket in state on the first region of the migrated database.
  UUID bucket(const std::string& name, const std::string& state) {
    const UUID id = UUID::NewRandom();
    // Selecting from virtual_regions supplies a valid region id. With no region the statement
    // inserts 0 rows without failing, which the next line reports as "no region".
    auto added = db_.Exec(ctx_,
                          "INSERT INTO virtual_buckets (id, name, state, virtual_region_id, versioning, caching, "
                          "encryption_enabled) SELECT $1, $2, $3, id, '', false, false FROM virtual_regions LIMIT 1",
                          id, name, state);
    EXPECT_TRUE(added && *added == 1) << (added ? "no region" : added.error().Message());
    return id;
  }
  // Goes through ParseConfig because the store expects a configuration that it accepted.
  Config parsed(const std::string& rules) {
    auto c = ParseConfig("<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + rules +
                         "</LifecycleConfiguration>");
    EXPECT_TRUE(c) << c.error().Message();
    // The expectation above does not leave the helper, so a failed parse needs a value to return.
    return c ? *c : Config{};
  }
  // Reads the stored mask past the Store interface. -1 means no readable row, which differs from
  // 0, a row that enables nothing.
  int64_t mask(const UUID& b) {
    auto row = db_.QueryRow(ctx_, "SELECT enabled_actions FROM lifecycle_policies WHERE virtual_bucket_id = $1", b);
    if (!row) return -1;
    return row->Get<int64_t>(0).value_or(-1);
  }

  Context ctx_ = Context::Background();
  // Declared before the pool, the handle and the store, so it is destroyed after them.
  pdb::testing::ScopedDatabase sdb_{"t_lifecycle_"};
  pdb::Pool pool_;
  pdb::DB db_;
  std::shared_ptr<Store> store_;
};

const std::string kEnabled =
    "<Rule><Status>Enabled</Status><AbortIncompleteMultipartUpload><DaysAfterInitiation>7</DaysAfterInitiation>"
    "</AbortIncompleteMultipartUpload></Rule>";
const std::string kDisabled =
    "<Rule><ID>off</ID><Status>Disabled</Status><AbortIncompleteMultipartUpload><DaysAfterInitiation>3"
    "</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule>";

TEST_F(LifecycleStoreTest, KeepsOneRowPerBucketAndListsOnlyActiveEnabledOnes) {
  const UUID active = bucket("active", "active"), disabledOnly = bucket("disabled", "active"),
             retired = bucket("retired", "retired"), embryonic = bucket("embryonic", "embryonic"),
             empty = bucket("empty", "active");
  EXPECT_EQ(store_->GetBucketLifecycleConfiguration(ctx_, active).error(), ErrNoLifecycle);
  // The disabled rule comes first, so a mask of 1 proves that the search goes on past it.
  const Config both = parsed(kDisabled + kEnabled);
  for (const UUID& b : {active, retired, embryonic})
    ASSERT_FALSE(store_->SetBucketLifecycleConfiguration(ctx_, b, both));
  ASSERT_FALSE(store_->SetBucketLifecycleConfiguration(ctx_, disabledOnly, parsed(kDisabled)));
  // A configuration without rules is still stored as a row, with mask 0; it is not the same as
  // having none.
  ASSERT_FALSE(store_->SetBucketLifecycleConfiguration(ctx_, empty, parsed("")));
  EXPECT_EQ(mask(active), 1);
  EXPECT_EQ(mask(disabledOnly), 0);
  EXPECT_EQ(mask(empty), 0);
  auto got = store_->GetBucketLifecycleConfiguration(ctx_, active);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, both);
  auto listed = store_->GetBucketsByLifecycleAction(ctx_, ActionAbortIncompleteMultipartUpload);
  ASSERT_TRUE(listed) << listed.error().Message();
  // Three buckets hold mask 1, but retired and embryonic drop out by state, and the other two
  // active ones by their mask 0.
  EXPECT_EQ(*listed, std::vector<UUID>{active});
  // Action 2 has mask 2, and 1 & 2 is 0, so no row matches.
  auto none = store_->GetBucketsByLifecycleAction(ctx_, 2);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Concurrent puts of one bucket leave exactly one row, the last one whole.
  std::vector<std::jthread> puts;
  for (int i = 0; i < 4; ++i) {
    // The counter is captured by value because the loop changes it while the threads run; even and
    // odd puts write different configurations.
    puts.emplace_back([&, i] {
      EXPECT_FALSE(store_->SetBucketLifecycleConfiguration(ctx_, active, i % 2 ? both : parsed(kDisabled)));
    });
  }
  // Destroying a jthread joins it, so all four puts have ended before the rows are counted.
  puts.clear();
  auto rows = db_.QueryRow(ctx_, "SELECT count(*) FROM lifecycle_policies WHERE virtual_bucket_id = $1", active);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Get<int64_t>(0).value_or(-1), 1);

  ASSERT_FALSE(store_->DeleteBucketLifecycleConfiguration(ctx_, active));
  ASSERT_FALSE(store_->DeleteBucketLifecycleConfiguration(ctx_, active)) << "none left is no failure";
  EXPECT_EQ(store_->GetBucketLifecycleConfiguration(ctx_, active).error(), ErrNoLifecycle);
  EXPECT_EQ(store_->SetBucketLifecycleConfiguration(ctx_, UUID(), both), ErrNoBucketID);
  // Deleting the bucket takes its configuration with it.
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM virtual_buckets WHERE id = $1", retired));
  // This bucket was given a configuration above and it was not deleted through the store, so its
  // absence comes from the bucket's removal.
  EXPECT_EQ(store_->GetBucketLifecycleConfiguration(ctx_, retired).error(), ErrNoLifecycle);
}

}  // namespace
}  // namespace vorerero::lifecycle
