/*
 * Checks the bucket and region operations of the bridge against a mocked store and the fixture's
 * fake router. The tests look at the returned error and also at the order of side effects: the
 * store lambdas, the fake sync engine, the task store's save hook and the bucket-deleted callback
 * append to the shared order_ list. The two table-driven tests run every case on one fixture, so
 * each pass sets the fakes anew and ends by verifying and clearing the store's expectations. An
 * Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
 * succeeded.
 */
#include "cmd/bridge/bridge_test_fixture.h"
#include "cmd/bridge/change_error.h"
#include "cmd/errors/object_api_errors.h"
#include "pkg/conf/errors.h"

namespace vorerero::bridge::testing {
namespace {

using ::testing::Invoke;

// Parsed during static initialisation and dereferenced unchecked, so both literals must stay valid
// UUIDs.
const UUID kBucketID = *UUID::Parse("aaaaaaaa-2222-3333-4444-555555555555");
const UUID kRegionID = *UUID::Parse("bbbbbbbb-2222-3333-4444-555555555555");

// Builds a new value on each call with fixed IDs, so expectations can match on kBucketID and a
// test can change its copy freely.
conf::VirtualBucket bucket(const std::string& state = "embryonic") {
  conf::VirtualBucket b;
  b.ID = kBucketID;
  b.Name = "photos";
  b.State = state;
  b.VirtualRegionID = kRegionID;
  return b;
}

TEST_F(BridgeTest, AddBucketRefusesBadNamesBeforeRecordingAnything) {
  // Without an explicit zero count the NiceMock would accept the call silently and the test would
  // not notice it.
  EXPECT_CALL(*storage_, AddVirtualBucket(_, _, _)).Times(0);
  Error reserved = bridge_->AddBucket(ctx_, "vorerero", "r1");
  EXPECT_NE(errors::As<cmd::BucketNameReserved>(reserved), nullptr) << reserved.Message();
  // One capital letter, one underscore and one name of two characters: each must be refused for
  // its own reason.
  for (std::string name : {"Upper", "under_score", "ab"}) {
    Error err = bridge_->AddBucket(ctx_, name, "r1");
    const auto* invalid = errors::As<cmd::BucketNameInvalid>(err);
    // Must be an ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(invalid, nullptr) << name;
    EXPECT_EQ(invalid->Bucket, name);
  }
}

TEST_F(BridgeTest, AddBucketPaths) {
  // wantOrder lists the expected side effects without the sync job's removal, which is filtered
  // out before the comparison.
  struct Case {
    std::string name;
    std::vector<std::string> cachedRegions;
    Error routerErr, makeErr, activateErr;
    bool wantCaching;
    std::vector<std::string> wantOrder;
  };
  Error makeErr = errors::New("upstream refused");
  Error activateErr = errors::New("db down");
  // Caching is wanted when the cached regions contain the bucket's region ID: {"x", kRegionID}
  // turns it on, {"x"} alone does not. A failure before activation removes the new record; a
  // failed activation retires the bucket and schedules its deletion instead.
  std::vector<Case> cases = {
      {"cached region", {"x", kRegionID.String()}, {}, {}, {}, true, {}},
      {"other region", {"x"}, {}, {}, {}, false, {}},
      {"router fails", {}, errors::New("no router"), {}, {}, false, {"remove"}},
      {"make fails", {}, {}, makeErr, {}, false, {"remove"}},
      {"activation fails", {}, {}, {}, activateErr, false, {"retire", "schedule", "OnBucketDeleted photos"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    order_.clear();
    routing_->routerErr = c.routerErr;
    routing_->router->makeErr = c.makeErr;
    EXPECT_CALL(*storage_, AddVirtualBucket(_, "photos", "r1")).WillOnce(Return(bucket()));
    // The tuple is expiry, maximum use and regions. WillOnce applies to every case, so the read
    // must happen once even when the router or the making of the bucket fails.
    EXPECT_CALL(*storage_, ReadCacheConfig(_))
        .WillOnce(Return(std::make_tuple(int64_t{1}, int64_t{2}, c.cachedRegions)));
    EXPECT_CALL(*storage_, SetVirtualBucketCaching(_, "photos", true)).Times(c.wantCaching ? 1 : 0);
    // ON_CALL sets behaviour without demanding a call; whether and when it happens is judged
    // through order_. Clearing expectations at the end of a pass keeps these defaults, and the
    // newest one wins, so each pass sees its own activateErr.
    ON_CALL(*storage_, RemoveVirtualBucket(_, kBucketID)).WillByDefault(Invoke([this](const Context&, const UUID&) {
      order_.push_back("remove");
      return Error();
    }));
    ON_CALL(*storage_, ActivateVirtualBucket(_, "photos")).WillByDefault(Return(c.activateErr));
    ON_CALL(*storage_, RetireVirtualBucket(_, "photos"))
        .WillByDefault(Invoke([this](const Context&, const std::string&) -> Result<conf::VirtualBucket> {
          order_.push_back("retire");
          return bucket("retired");
        }));
    tasks_->onSave([this](const task::testing::RecordingStorage::Saved&) { order_.push_back("schedule"); });
    Error err = bridge_->AddBucket(ctx_, "photos", "r1");
    // Picks the one error a case sets. With none set the chain ends in an empty activateErr, which
    // stands for success.
    Error want = c.routerErr ? c.routerErr : c.makeErr ? c.makeErr : c.activateErr;
    EXPECT_EQ(err, want);
    // The sync job is looked at after the retirement.
    std::vector<std::string> order;
    // Dropping the RemoveJob entries leaves their place open here; the retirement tests below pin
    // it down.
    for (const auto& o : order_) {
      if (!o.starts_with("RemoveJob")) order.push_back(o);
    }
    EXPECT_EQ(order, c.wantOrder);
    ::testing::Mock::VerifyAndClearExpectations(storage_.get());
  }
}

// The first retirement succeeds and the second is refused by the store, so one test covers both
// the full sequence of side effects and their complete absence.
TEST_F(BridgeTest, RetireBucketRemovesTheSyncJobOnlyAfterTheRetirement) {
  EXPECT_CALL(*storage_, RetireVirtualBucket(_, "photos"))
      .WillOnce(Invoke([this](const Context&, const std::string&) -> Result<conf::VirtualBucket> {
        order_.push_back("retire");
        return bucket("retired");
      }))
      .WillOnce(Return(Unexpected(conf::ErrVirtualBucketNotEmpty)));
  ASSERT_FALSE(bridge_->RetireBucket(ctx_, "photos"));
  EXPECT_EQ(order_, (std::vector<std::string>{"retire", "RemoveJob photos", "OnBucketDeleted photos"}));
  auto scheduled = tasks_->saved();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].info.Description, "Deleting retired virtual bucket " + kBucketID.String());
  // Compared as parsed JSON, so member order and spacing in the stored task data do not matter.
  EXPECT_EQ(nlohmann::json::parse(scheduled[0].data),
            nlohmann::json({{"BucketID", kBucketID.String()}, {"RetryCounter", 0}}));
  EXPECT_EQ(scheduled[0].info.Name, "Delete Retired Virtual Bucket");

  order_.clear();
  EXPECT_EQ(bridge_->RetireBucket(ctx_, "photos"), conf::ErrVirtualBucketNotEmpty);
  EXPECT_TRUE(order_.empty()) << "a refused retirement keeps the sync job";
}

// The fake engine records RemoveJob before it returns its error, so the expected order is the same
// as for a successful removal.
TEST_F(BridgeTest, RetireBucketIsDoneEvenWhenTheSyncJobCannotBeRemoved) {
  EXPECT_CALL(*storage_, RetireVirtualBucket(_, "photos"))
      .WillOnce(Invoke([this](const Context&, const std::string&) -> Result<conf::VirtualBucket> {
        order_.push_back("retire");
        return bucket("retired");
      }));
  sync_.err = errors::New("database unreachable");
  EXPECT_FALSE(bridge_->RetireBucket(ctx_, "photos")) << "the retirement is committed";
  EXPECT_EQ(order_, (std::vector<std::string>{"retire", "RemoveJob photos", "OnBucketDeleted photos"}));
  EXPECT_EQ(tasks_->saved().size(), 1u) << "the retired bucket's deletion is still scheduled";
}

TEST_F(BridgeTest, DeleteUpstreamBuckets) {
  conf::VirtualRegion region;
  region.ID = kRegionID;
  // A bucket without any upstream bucket in the region is an error, not an empty success.
  EXPECT_EQ(bridge_->DeleteUpstreamBuckets(ctx_, bucket("retired"), region), conf::ErrUpstreamBucketMissing);

  conf::VirtualBucket b = bucket("retired");
  auto ub = std::make_shared<conf::UpstreamBucket>();
  ub->VirtualRegionID = kRegionID;
  // The same upstream bucket is listed twice, so two entries share one region and the backend must
  // still be asked to delete only once.
  b.UpstreamBuckets = {ub, ub};
  // The lookup is limited to the retired state. These expectations fix how often each store call
  // happens but not their order, since no sequence is declared.
  EXPECT_CALL(*storage_, VirtualBucketByID(_, kBucketID, conf::States{"retired"})).WillOnce(Return(b));
  EXPECT_CALL(*storage_, RetireUpstreamBuckets(_, kBucketID, kRegionID)).WillOnce(Return(Error()));
  EXPECT_CALL(*storage_, RemoveUpstreamBuckets(_, kBucketID, kRegionID)).WillOnce(Return(Error()));
  EXPECT_CALL(*storage_, RemoveVirtualBucket(_, kBucketID)).WillOnce(Return(Error()));
  ASSERT_FALSE(bridge_->DeleteBucket(ctx_, kBucketID.String()));
  EXPECT_EQ(routing_->router->deleted, std::vector<std::string>{"photos"}) << "one deletion per region";
  // ok() has the opposite sense of the conversion to bool, so this line expects a failure.
  EXPECT_FALSE(bridge_->DeleteBucket(ctx_, "not-a-uuid").ok());
}

TEST_F(BridgeTest, AddUpstreamBucketsPaths) {
  conf::VirtualRegion region;
  region.ID = kRegionID;
  auto ur = std::make_shared<conf::UpstreamRegion>();
  ur->ID = UUID::NewRandom();
  region.UpstreamRegions = {ur};
  conf::VirtualBucket reloaded = bucket("active");
  auto ub = std::make_shared<conf::UpstreamBucket>();
  ub->VirtualRegionID = kRegionID;
  reloaded.UpstreamBuckets = {ub};
  struct Case {
    std::string name;
    Error routerErr, makeErr;
    bool cancelWhileMaking;
    bool wantActivated, wantUndone;
  };
  const Error down = errors::New("backend down");
  std::vector<Case> cases = {
      {"made and activated", {}, {}, false, true, false},
      {"no router: the undo cannot reach the backend either", down, {}, false, false, false},
      {"make fails", {}, down, false, false, true},
      // The undo must not depend on the request that went away.
      {"request cancelled while making", {}, errors::New("context canceled"), true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass derives its own context, so a cancellation in one case leaves ctx_ usable for the
    // next.
    auto [ctx, cancel] = Context::WithCancel(ctx_);
    routing_->routerErr = c.routerErr;
    routing_->router->makeErr = c.makeErr;
    // The cancel runs inside MakeBucket, before makeErr is returned. The fake's DeleteBucket
    // refuses a finished context, so finding "photos" in deleted proves that the undo runs on a
    // context that is still live.
    routing_->router->onMake = c.cancelWhileMaking ? std::function<void()>(cancel) : nullptr;
    routing_->router->deleted.clear();
    std::vector<conf::UpstreamBucket> added;
    EXPECT_CALL(*storage_, AddUpstreamBuckets(_, _))
        .WillOnce(::testing::DoAll(::testing::SaveArg<1>(&added), Return(Error())));
    EXPECT_CALL(*storage_, VirtualBucket(_, "photos", conf::States{"active"})).WillOnce(Return(reloaded));
    EXPECT_CALL(*storage_, ActivateUpstreamBuckets(_, kBucketID, kRegionID)).Times(c.wantActivated ? 1 : 0);
    // With no router the error stays set during the undo as well, so the store's records are
    // expected to remain.
    EXPECT_CALL(*storage_, RemoveUpstreamBuckets(_, kBucketID, kRegionID)).Times(c.wantUndone ? 1 : 0);
    Error err = bridge_->AddUpstreamBuckets(ctx, bucket("active"), region);
    EXPECT_EQ(bool(err), !c.wantActivated);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].UpstreamRegionID, ur->ID);
    EXPECT_EQ(added[0].VirtualBucketID, kBucketID);
    EXPECT_EQ(routing_->router->deleted,
              c.wantUndone ? std::vector<std::string>{"photos"} : std::vector<std::string>{});
    ::testing::Mock::VerifyAndClearExpectations(storage_.get());
  }
}

// The store's refusal must come back as a bridgeConfigChangeError with a prefixed message, and a
// failed change must not be broadcast to the hub.
TEST_F(BridgeTest, DeleteRegionOfTheDefaultIsAChangeError) {
  conf::VirtualRegion region;
  region.ID = kRegionID;
  EXPECT_CALL(*storage_, VirtualRegionByName(_, "r1", conf::States{})).WillOnce(Return(region));
  EXPECT_CALL(*storage_, RemoveVirtualRegion(_, kRegionID)).WillOnce(Return(conf::ErrVirtualRegionIsDefault));
  Error err = bridge_->DeleteRegion(ctx_, "r1");
  ASSERT_NE(errors::As<bridgeConfigChangeError>(err), nullptr);
  EXPECT_EQ(err.Message(), "virtual region not removed: virtual region is currently set as the default");
  EXPECT_TRUE(hub_.sent.empty());
}

}  // namespace
}  // namespace vorerero::bridge::testing
