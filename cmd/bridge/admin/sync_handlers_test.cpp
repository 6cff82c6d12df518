/*
 * Sends requests through the three sync handlers, with jobs kept in memory and region changes made
 * on the fixture's bridge. The store, the bucket and the regions are shared pointers held by both
 * the test and the services, so what a handler changes can be read back directly. Tests compare
 * the reply, the bucket's region, the stored jobs and the recorded calls with their order. Fault
 * settings and call lists last for a whole test, so a test that runs several cases has to reset
 * them in between.
 */
#include <gtest/gtest.h>

#include "cmd/bridge/admin/admin_api_fixture.h"

namespace vorerero::bridge::admin {
namespace {

using testing::errorBody;
using testing::kInternalError;

// The one error that IsJobExists recognises. The code under test can thereby tell a bucket that
// already has a job from a store that fails.
const Error errJobExists = errors::New("duplicate key value violates unique constraint \"sync_jobs_pkey\"");

// Jobs by bucket in memory; each operation can be made to fail.
class memoryJobs final : public syncJobs {
 public:
  std::map<std::string, syncJob> jobs;
  // An unset Error means no failure. Once set, it fails each call of its operation until it is
  // cleared, unlike the two counters below, which run out.
  Error removeErr, createErr, listErr;
  int failedLookups = 0;  // the next look-ups that fail although a job may exist
  int failedCreates = 0;  // the next creations that fail, before createErr is looked at
  // Creations, removals and listings in order, including those that fail, because each is recorded
  // before its faults are looked at. Look-ups through Job are not recorded.
  std::vector<std::string> calls;

  Result<syncJob> Job(const Context&, const std::string& bucket) override {
    // Counts down, so a value of 1 fails one look-up and the next one sees the job again.
    if (failedLookups > 0) {
      --failedLookups;
      return Unexpected(errors::New("job store busy"));
    }
    auto it = jobs.find(bucket);
    if (it == jobs.end()) return Unexpected(errors::New("no job exists for the specified bucket"));
    return it->second;
  }
  Result<syncJob> CreateJob(const Context&, const std::string& bucket, const std::string& from, const std::string& to,
                            const std::string& state) override {
    calls.push_back(fmt::format("create {} {}", bucket, state));
    // The passing fault is used up first, then the lasting one applies, and the duplicate check
    // comes last. With failedCreates = 1 the first creation fails and a second one for the same
    // bucket can succeed.
    if (failedCreates > 0) {
      --failedCreates;
      return Unexpected(errors::New("job store busy"));
    }
    if (createErr) return Unexpected(createErr);
    // Acts as a unique key on the bucket: an existing job is refused and never overwritten.
    if (jobs.contains(bucket)) return Unexpected(errJobExists);
    syncJob j{.Bucket = bucket, .FromRegion = from, .ToRegion = to, .State = state};
    jobs[bucket] = j;
    return j;
  }
  Error RemoveJob(const Context&, const std::string& bucket) override {
    calls.push_back("remove " + bucket);
    if (removeErr) return removeErr;
    // Erasing a key that is not there does nothing, so removing an absent job succeeds.
    jobs.erase(bucket);
    return {};
  }
  Result<std::vector<syncJob>> ListJobs(const Context&, int limit) override {
    // The limit is recorded but not applied; the jobs come back in full, sorted by bucket name
    // through the map.
    calls.push_back(fmt::format("list {}", limit));
    if (listErr) return Unexpected(listErr);
    std::vector<syncJob> out;
    for (const auto& [k, j] : jobs) out.push_back(j);
    return out;
  }
  bool IsJobExists(const Error& err) const override { return err == errJobExists; }
};

class SyncEndpointsTest : public testing::AdminEndpointsTest {
 protected:
  // Starts with the bucket photos in region fs and with moto as the region to move to. The region
  // IDs are fixed because they appear in the job's JSON, which one test compares as a whole.
  SyncEndpointsTest() {
    services_.sync = jobs_;
    fs_->ID = *UUID::Parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    fs_->Name = "fs";
    moto_->ID = *UUID::Parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
    moto_->Name = "moto";
    bridge_->regions = {fs_, moto_};
    bucket_->ID = UUID::NewRandom();
    bucket_->Name = "photos";
    // The bucket holds its region twice, as an ID and as a pointer, and the two must agree. Code
    // that resets one has to reset the other.
    bucket_->VirtualRegionID = fs_->ID;
    bucket_->VirtualRegion = fs_;
    bridge_->buckets = {bucket_};
  }

  // A nullopt body makes a request without a body, which the handler answers as incomplete.
  http::testing::ResponseRecorder create(std::optional<std::string> body) {
    return call(&vorereroHandlers::CreateSyncHandler, admin("POST", "/sync", std::move(body)));
  }
  // Reads the same bucket object that the bridge holds, so it shows the region after a request
  // without another lookup.
  std::string regionOfBucket() const { return bucket_->VirtualRegion ? bucket_->VirtualRegion->Name : ""; }

  std::shared_ptr<memoryJobs> jobs_ = std::make_shared<memoryJobs>();
  std::shared_ptr<conf::VirtualRegion> fs_ = std::make_shared<conf::VirtualRegion>();
  std::shared_ptr<conf::VirtualRegion> moto_ = std::make_shared<conf::VirtualRegion>();
  std::shared_ptr<conf::VirtualBucket> bucket_ = std::make_shared<conf::VirtualBucket>();
};

TEST_F(SyncEndpointsTest, BodyRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::string reply;
  };
  const Case cases[] = {
      {"no body", std::nullopt,
       errorBody("You did not provide the number of bytes specified by the Content-Length HTTP header.",
                 "IncompleteBody")},
      {"no region", R"({"name":"photos"})",
       errorBody("A region has to be specified when creating a sync", "InvalidRegion")},
      {"reuse in capitals", R"({"name":"photos","vregion":"moto","upstreamReuse":"ALLOW"})",
       errorBody("Upstream Reuse must be set to either 'allow', 'deny' or 'require'", "InvalidValue")},
      {"paused a text", R"({"name":"photos","vregion":"moto","paused":"no"})", testing::kMalformedJSON},
      {"malformed", R"({"name":"photos",)", testing::kMalformedJSON},
  };
  for (const auto& c : cases) {
    auto w = create(c.body);
    EXPECT_EQ(w.Code, 400) << c.name;
    EXPECT_EQ(w.Body, c.reply) << c.name;
  }
  // Checked after all the cases: a refused body must have reached neither the job store nor the
  // bucket.
  EXPECT_TRUE(jobs_->calls.empty());
  EXPECT_TRUE(bridge_->bucketCalls.empty());
}

TEST_F(SyncEndpointsTest, CreateMovesTheBucketAndReplacesItsJob) {
  // The old job is running and has counted 9 objects. The reply further down shows ready and 0, so
  // it can only come from a new job.
  jobs_->jobs["photos"] = syncJob{.Bucket = "photos", .State = "running", .TransferredTotal = 9};
  auto w = create(R"({"name":"photos","vregion":"moto","upstreamReuse":"require","paused":true})");
  EXPECT_EQ(w.Code, 201);
  EXPECT_EQ(w.Body, "");
  // The order counts: the upstream bucket in moto has to come before the region change, which can
  // be refused with ErrUpstreamBucketMissing.
  EXPECT_EQ(bridge_->bucketCalls, (std::vector<std::string>{"upstream photos moto", "region photos moto"}));
  // The old job has to go first, because the store accepts only one job for a bucket. The new one
  // is ready although the body said paused.
  EXPECT_EQ(jobs_->calls, (std::vector<std::string>{"remove photos", "create photos ready"}));
  EXPECT_EQ(regionOfBucket(), "moto");

  auto read =
      call(&vorereroHandlers::ReadSyncHandler, admin("GET", "/sync/photos", std::nullopt, {{"vbucket", "photos"}}));
  EXPECT_EQ(read.Code, 200);
  // Compared as text, so the order of members is part of the check. Times that were never set are
  // written as the first instant of year 1, and the reply ends with a newline.
  EXPECT_EQ(read.Body, R"({"vbucket":"photos","fromRegion":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",)"
                       R"("toRegion":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb","toBackend":"",)"
                       R"("createdAt":"0001-01-01T00:00:00Z","lastStateChangeAt":"0001-01-01T00:00:00Z",)"
                       R"("lastResetAt":"0001-01-01T00:00:00Z","state":"ready","lastProcessedObject":"",)"
                       R"("transferredTotal":0,"transferredBytes":0,"skippedTotal":0,"previousState":""})"
                       "\n");
}

TEST_F(SyncEndpointsTest, ASyncToTheSameRegionCreatesNoUpstreamBucket) {
  // photos already has an upstream bucket in fs, so the move has none to add, and the region call
  // must be the only one recorded.
  auto ub = std::make_shared<conf::UpstreamBucket>();
  ub->VirtualRegionID = fs_->ID;
  ub->VirtualRegion = fs_;
  bucket_->UpstreamBuckets.push_back(ub);
  EXPECT_EQ(create(R"({"name":"photos","vregion":"fs"})").Code, 201);
  EXPECT_EQ(bridge_->bucketCalls, std::vector<std::string>{"region photos fs"});
  EXPECT_EQ(jobs_->jobs["photos"].FromRegion, jobs_->jobs["photos"].ToRegion);
}

TEST_F(SyncEndpointsTest, AFailedCreationLeavesTheBucketAndItsOldJob) {
  const syncJob old{.Bucket = "photos", .State = "running"};
  struct Case {
    const char* name;
    // Run after the reset and just before the request. The first two cases leave it empty, because
    // their fault lies in the body that is sent.
    std::function<void()> fault;
    int status;
    // False only where the old job was removed and each creation fails, so it cannot be put back.
    // With failedCreates = 1 the new job is refused, but the creation that restores the old one
    // goes through.
    bool oldJobKept;
  };
  const Case cases[] = {
      {"unknown bucket", [] {}, 404, true},
      {"unknown region", [] {}, 400, true},
      {"target backend down", [this] { bridge_->addUpstreamErr = errors::New("could not communicate with backend"); },
       500, true},
      {"region change refused", [this] { bridge_->setRegionErrs = {conf::ErrUpstreamBucketMissing}; }, 500, true},
      {"old job cannot be removed", [this] { jobs_->removeErr = errors::New("job store down"); }, 500, true},
      {"job store failing", [this] { jobs_->createErr = errors::New("job store down"); }, 500, false},
      // The old job is made again when the store takes it.
      {"new job refused once", [this] { jobs_->failedCreates = 1; }, 500, true},
      // The old job was not seen, so not removed: the creation finds it.
      {"old job not seen", [this] { jobs_->failedLookups = 1; }, 500, true},
  };
  for (const auto& c : cases) {
    jobs_->jobs = {{"photos", old}};
    *jobs_ = memoryJobs{};
    // Filled after the store was replaced as a whole, which cleared the jobs, the faults and the
    // call list. The object is assigned rather than the pointer, because services_.sync refers to
    // the same object.
    jobs_->jobs = {{"photos", old}};
    bridge_->addUpstreamErr = {};
    bridge_->setRegionErrs = {};
    bridge_->bucketCalls.clear();
    c.fault();
    std::string body = R"({"name":"photos","vregion":"moto"})";
    if (std::string_view(c.name) == "unknown bucket") body = R"({"name":"nothing","vregion":"moto"})";
    if (std::string_view(c.name) == "unknown region") body = R"({"name":"photos","vregion":"nowhere"})";
    auto w = create(body);
    EXPECT_EQ(w.Code, c.status) << c.name << ": " << w.Body;
    // Holds for each case, including those that fail at the job after the region was already
    // changed and so need the change undone.
    EXPECT_EQ(regionOfBucket(), "fs") << c.name;
    EXPECT_EQ(jobs_->jobs.contains("photos"), c.oldJobKept) << c.name;
    if (c.oldJobKept) {
      // A restored job is a newly created one, so its state is compared to show that it was made
      // with the old state and not as ready.
      EXPECT_EQ(jobs_->jobs["photos"].State, old.State) << c.name;
    }
    // Restore the bucket for the next case.
    bucket_->VirtualRegionID = fs_->ID;
    bucket_->VirtualRegion = fs_;
  }
}

TEST_F(SyncEndpointsTest, AnOverlappingCreationKeepsTheBucketInTheTarget) {
  // The other request's job arrived between the look-up and the insert.
  class racingJobs final : public syncJobs {
   public:
    explicit racingJobs(std::shared_ptr<memoryJobs> inner) : inner_(std::move(inner)) {}
    Result<syncJob> Job(const Context& ctx, const std::string& b) override { return inner_->Job(ctx, b); }
    Result<syncJob> CreateJob(const Context& ctx, const std::string& b, const std::string& f, const std::string& t,
                              const std::string& s) override {
      (void)inner_->CreateJob(ctx, b, f, t, s);  // the other request's
      // The call before it has stored a job for this bucket, so this one meets the duplicate check
      // and returns errJobExists to the handler.
      return inner_->CreateJob(ctx, b, f, t, s);
    }
    Error RemoveJob(const Context& ctx, const std::string& b) override { return inner_->RemoveJob(ctx, b); }
    Result<std::vector<syncJob>> ListJobs(const Context& ctx, int n) override { return inner_->ListJobs(ctx, n); }
    bool IsJobExists(const Error& err) const override { return inner_->IsJobExists(err); }

   private:
    std::shared_ptr<memoryJobs> inner_;
  };
  services_.sync = std::make_shared<racingJobs>(jobs_);
  auto w = create(R"({"name":"photos","vregion":"moto"})");
  EXPECT_EQ(w.Code, 500);
  // The job that stands in the way was made with the same source and target, so it still needs the
  // bucket in moto. In the "old job not seen" case above, the job found is the old one, and the
  // bucket goes back to fs.
  EXPECT_EQ(regionOfBucket(), "moto");
  EXPECT_EQ(jobs_->jobs.size(), 1u);
  // A second region entry here would mean that the bucket had been moved back under the other
  // request's job.
  EXPECT_EQ(bridge_->bucketCalls, (std::vector<std::string>{"upstream photos moto", "region photos moto"}));
}

TEST_F(SyncEndpointsTest, ReadAndList) {
  // The handler takes the name from the route variables, so the target need not match it. The
  // quote in the name shows that the reply is still valid JSON with it.
  auto missing =
      call(&vorereroHandlers::ReadSyncHandler, admin("GET", "/sync/x", std::nullopt, {{"vbucket", "nothing\"here"}}));
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.Body, errorBody("Job for bucket \"nothing\"here\" not found", "SyncNotFound"));
  auto badName = call(&vorereroHandlers::ReadSyncHandler, admin("GET", "/sync/x", std::nullopt, {{"vbucket", "\xff"}}));
  EXPECT_EQ(badName.Code, 400);
  EXPECT_EQ(badName.Body, errorBody("The specified bucket is not valid.", "InvalidBucketName"));

  auto none = call(&vorereroHandlers::ListSyncHandler, admin("GET", "/sync"));
  // An empty list has to be written as an array, not as null.
  EXPECT_EQ(none.Body, "[]\n");
  // Has a reason but no target region, so one entry covers both optional members: the reason must
  // be present and toRegion absent.
  jobs_->jobs["a"] = syncJob{.Bucket = "a", .State = "inactive", .StateInactiveReason = "backend down"};
  auto list = call(&vorereroHandlers::ListSyncHandler, admin("GET", "/sync"));
  auto j = nlohmann::json::parse(list.Body);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["stateInactiveReason"], "backend down");
  EXPECT_FALSE(j[0].contains("toRegion"));
  EXPECT_FALSE(j[0].contains("toBucket"));
  EXPECT_EQ(j[0]["toBackend"], "");
  EXPECT_EQ(jobs_->calls.back(), "list 1000");
  jobs_->listErr = errors::New("job store down");
  EXPECT_EQ(call(&vorereroHandlers::ListSyncHandler, admin("GET", "/sync")).Body, kInternalError);
}

TEST_F(SyncEndpointsTest, WithoutASyncEngineNothingChanges) {
  services_.sync = nullptr;
  const std::string notImplemented =
      errorBody("A header you provided implies functionality that is not implemented", "NotImplemented");
  // This body is valid, so the 501 comes from the absent engine and not from the body checks,
  // which run before it.
  auto w = create(R"({"name":"photos","vregion":"moto"})");
  EXPECT_EQ(w.Code, 501);
  EXPECT_EQ(w.Body, notImplemented);
  EXPECT_TRUE(bridge_->bucketCalls.empty());
  EXPECT_EQ(call(&vorereroHandlers::ListSyncHandler, admin("GET", "/sync")).Code, 501);
}

}  // namespace
}  // namespace vorerero::bridge::admin
