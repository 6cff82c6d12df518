/*
 * Tests the emptying loop against mock layers, with no registry or router behind them. Most cases
 * use fakeBucket, which serves sorted pages of generated keys and records the markers asked for,
 * the names deleted and the highest number of deletes running together. From these records the
 * tests check paging, the limit on parallel deletes, and where a pass stops after a failed delete,
 * a refused selection, a listing error or a cancelled context. Versioned listing is checked with
 * fixed pages instead.
 */
#include "cmd/s3api/empty_bucket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/testing/mock_middleware_layer.h"

namespace vorerero::cmd {
namespace {

ObjectInfo named(const std::string& name, const std::string& versionID = "") {
  ObjectInfo o;
  o.Name = name;
  o.VersionID = versionID;
  return o;
}

using ::testing::_;
using ::testing::NiceMock;

// A bucket of numbered objects, listed in pages and deleted one by one;
// deletes are slow enough to overlap, and the busiest moment is kept.
class fakeBucket {
 public:
  explicit fakeBucket(int objects) {
    for (int i = 0; i < objects; ++i) keys_.insert(key(i));
  }
  // Counting from 10000 keeps the numbers at five digits for i below 90000, so the set's text
  // order is also the numeric order: key(999) is obj10999 and sorts just before key(1000),
  // obj11000.
  static std::string key(int i) { return "obj" + std::to_string(10000 + i); }

  // Each call makes a new mock, but all of them work on this bucket's records through the captured
  // pointer, so the bucket must outlive every layer and every delete running on one.
  std::shared_ptr<MiddlewareLayer> layer() {
    auto m = std::make_shared<NiceMock<testing::MockMiddlewareLayer>>();
    ON_CALL(*m, ListObjects(_, _, _, _, _, _))
        .WillByDefault([this](const Context&, const conf::VirtualBucket&, const std::string& prefix,
                              const std::string& marker, const std::string& delimiter, int64_t max) {
          EXPECT_EQ(prefix, "");
          EXPECT_EQ(delimiter, "");
          std::lock_guard lock(mu_);
          markers.push_back(marker);
          ListObjectsInfo page;
          // Starts strictly after the marker, so the marker's own key is not listed twice. The
          // page is marked truncated only when a further key is found beyond max; a last page that
          // is exactly full is not.
          for (auto it = keys_.upper_bound(marker); it != keys_.end(); ++it) {
            if (static_cast<int64_t>(page.Objects.size()) == max) {
              page.IsTruncated = true;
              break;
            }
            page.Objects.push_back(named(*it));
          }
          return Result<ListObjectsInfo>(page);
        });
    ON_CALL(*m, DeleteObject(_, _, _, _))
        .WillByDefault([this](const Context&, const conf::VirtualBucket&, const std::string& name,
                              const ObjectOptions&) -> Result<ObjectInfo> {
          int now = ++running_;
          int seen = busiest.load();
          // Raises busiest to now unless another thread has already stored more. A failed exchange
          // reloads seen, so the comparison is made afresh each round.
          while (now > seen && !busiest.compare_exchange_weak(seen, now)) {
          }
          // Slept without the lock; holding mu_ here would make the deletes run one after another
          // and hide their overlap.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --running_;
          std::lock_guard lock(mu_);
          // Recorded before the failure check, so deleted counts the attempts, including the one
          // that fails. keys_ is left as it was, and a second pass lists the same objects again.
          deleted.push_back(name);
          if (name == failing) return Unexpected(errors::New("disk on fire"));
          return named(name);
        });
    return m;
  }

  std::mutex mu_;  // guards markers, deleted
  std::vector<std::string> markers, deleted;
  std::string failing;
  std::atomic<int> busiest{0};

 private:
  std::set<std::string> keys_;
  std::atomic<int> running_{0};
};

TEST(EmptyBucket, PagesOfAThousandAtMostFiftyDeletesAtOnce) {
  fakeBucket b(2500);
  auto newLayer = [&b]() -> Result<std::shared_ptr<MiddlewareLayer>> { return b.layer(); };
  ASSERT_FALSE(emptyBucketWith(Context::Background(), newLayer, conf::VirtualBucket{.Name = "b"}, false));
  // 2500 keys make pages of 1000, 1000 and 500. The second and third listing start from the last
  // key of the page before, and the third is not truncated, which ends the loop.
  EXPECT_EQ(b.markers, (std::vector<std::string>{"", fakeBucket::key(999), fakeBucket::key(1999)}));
  EXPECT_EQ(b.deleted.size(), 2500u);
  EXPECT_LE(b.busiest.load(), 50);
  // More than one at a time shows that the deletes really overlap; a serial loop would meet the
  // upper limit as well.
  EXPECT_GT(b.busiest.load(), 1);
}

TEST(EmptyBucket, AFailedDeleteEndsAfterItsPage) {
  fakeBucket b(2500);
  // Key 1500 lies in the second page, which holds 1000 to 1999.
  b.failing = fakeBucket::key(1500);
  auto newLayer = [&b]() -> Result<std::shared_ptr<MiddlewareLayer>> { return b.layer(); };
  Error err = emptyBucketWith(Context::Background(), newLayer, conf::VirtualBucket{.Name = "b"}, false);
  EXPECT_EQ(err.Message(), "disk on fire");
  // The second page ran to its end; the third was never listed.
  EXPECT_EQ(b.markers.size(), 2u);
  // Two full pages of attempts: the failing delete does not hold back the others of its page.
  EXPECT_EQ(b.deleted.size(), 2000u);
}

TEST(EmptyBucket, VersionsAreDeletedByTheirIDs) {
  auto m = std::make_shared<NiceMock<testing::MockMiddlewareLayer>>();
  // The page breaks between two versions of the same key, so the next listing needs both markers,
  // b and v2, to go on with v3.
  ListObjectVersionsInfo first{.IsTruncated = true,
                               .NextKeyMarker = "b",
                               .NextVersionIDMarker = "v2",
                               .Objects = {named("a", "v1"), named("b", "v2")}};
  // Not marked truncated, so the loop ends after it.
  ListObjectVersionsInfo second{.Objects = {named("b", "v3")}};
  EXPECT_CALL(*m, ListObjectVersions(_, _, "", "", "", "", 1000)).WillOnce(::testing::Return(first));
  EXPECT_CALL(*m, ListObjectVersions(_, _, "", "b", "v2", "", 1000)).WillOnce(::testing::Return(second));
  // The deletes call the mock from several threads, so the set needs its own lock.
  std::mutex mu;
  std::set<std::string> deleted;
  EXPECT_CALL(*m, DeleteObject(_, _, _, _))
      .Times(3)
      .WillRepeatedly([&](const Context&, const conf::VirtualBucket&, const std::string& name,
                          const ObjectOptions& opts) -> Result<ObjectInfo> {
        std::lock_guard lock(mu);
        deleted.insert(name + "@" + opts.VersionID);
        return ObjectInfo{};
      });
  auto newLayer = [m]() -> Result<std::shared_ptr<MiddlewareLayer>> { return std::shared_ptr<MiddlewareLayer>(m); };
  ASSERT_FALSE(emptyBucketWith(Context::Background(), newLayer, conf::VirtualBucket{.Name = "b"}, true));
  EXPECT_EQ(deleted, (std::set<std::string>{"a@v1", "b@v2", "b@v3"}));
}

TEST(EmptyBucket, OnlyWhatTheSelectionPicksIsDeleted) {
  fakeBucket b(2500);
  auto newLayer = [&b]() -> Result<std::shared_ptr<MiddlewareLayer>> { return b.layer(); };
  // A pass that deletes nothing still walks every page.
  int seen = 0;
  ASSERT_FALSE(emptyBucketWith(Context::Background(), newLayer, conf::VirtualBucket{.Name = "b"}, false,
                               [&](const ObjectInfo&) -> Result<bool> {
                                 // A plain int is enough here, since the selection runs on the
                                 // calling thread.
                                 ++seen;
                                 return false;
                               }));
  EXPECT_EQ(seen, 2500);
  EXPECT_TRUE(b.deleted.empty());
  // The first pass deleted nothing, so the one name recorded below comes from this pass, out of
  // its second page.
  ASSERT_FALSE(emptyBucketWith(Context::Background(), newLayer, conf::VirtualBucket{.Name = "b"}, false,
                               [](const ObjectInfo& o) -> Result<bool> { return o.Name == fakeBucket::key(1234); }));
  EXPECT_EQ(b.deleted, std::vector<std::string>{fakeBucket::key(1234)});
}

TEST(EmptyBucket, ARefusalStopsBeforeItsPageIsDeleted) {
  fakeBucket b(2500);
  auto newLayer = [&b]() -> Result<std::shared_ptr<MiddlewareLayer>> { return b.layer(); };
  Error err = emptyBucketWith(Context::Background(), newLayer, conf::VirtualBucket{.Name = "b"}, false,
                              [](const ObjectInfo& o) -> Result<bool> {
                                // Keys 1000 to 1499 have already been picked when this error
                                // comes, yet none of them is deleted, because the page's deletes
                                // start only after its selection is complete.
                                if (o.Name == fakeBucket::key(1500)) return Unexpected(errors::New("denied"));
                                return true;
                              });
  EXPECT_EQ(err.Message(), "denied");
  EXPECT_EQ(b.deleted.size(), 1000u);  // the first page only
}

TEST(EmptyBucket, ListingErrorsAndAnEndedContextStopIt) {
  auto m = std::make_shared<NiceMock<testing::MockMiddlewareLayer>>();
  ON_CALL(*m, ListObjects(_, _, _, _, _, _)).WillByDefault(::testing::Return(Unexpected(errors::New("no listing"))));
  auto newLayer = [m]() -> Result<std::shared_ptr<MiddlewareLayer>> { return std::shared_ptr<MiddlewareLayer>(m); };
  EXPECT_EQ(emptyBucketWith(Context::Background(), newLayer, {}, false).Message(), "no listing");

  // A truncated page that holds nothing gives no marker: the loop stops.
  auto empty = std::make_shared<NiceMock<testing::MockMiddlewareLayer>>();
  // WillOnce allows a single call, so listing the same page again would fail the test.
  EXPECT_CALL(*empty, ListObjects(_, _, _, _, _, _)).WillOnce(::testing::Return(ListObjectsInfo{.IsTruncated = true}));
  auto emptyLayer = [empty]() -> Result<std::shared_ptr<MiddlewareLayer>> {
    return std::shared_ptr<MiddlewareLayer>(empty);
  };
  EXPECT_FALSE(emptyBucketWith(Context::Background(), emptyLayer, {}, false));

  // Deletes that never finish: a cancelled context ends the wait.
  fakeBucket b(100);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  auto blocking = [&]() -> Result<std::shared_ptr<MiddlewareLayer>> {
    auto l = std::make_shared<NiceMock<testing::MockMiddlewareLayer>>();
    auto inner = b.layer();
    // Listing is passed on to the bucket's own layer; only the delete is replaced by one that
    // blocks until release is set.
    ON_CALL(*l, ListObjects(_, _, _, _, _, _))
        .WillByDefault([inner](const Context& c, const conf::VirtualBucket& vb, const std::string& p,
                               const std::string& mk, const std::string& d,
                               int64_t max) { return inner->ListObjects(c, vb, p, mk, d, max); });
    ON_CALL(*l, DeleteObject(_, _, _, _))
        .WillByDefault([&release, &running](const Context&, const conf::VirtualBucket&, const std::string&,
                                            const ObjectOptions&) -> Result<ObjectInfo> {
          ++running;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          --running;
          return ObjectInfo{};
        });
    return std::shared_ptr<MiddlewareLayer>(l);
  };
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_TRUE(emptyBucketWith(ctx, blocking, {}, false));
  canceller.join();
  // Set only after the loop has returned, so it is the cancelled context and not a freed slot that
  // ends the wait.
  release = true;
  // The started deletes end on their own; wait for them to leave.
  while (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // running drops before a delete thread has released its slot and let go of its layer. The pause
  // gives the threads time for that while the locals they refer to still exist.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace vorerero::cmd
