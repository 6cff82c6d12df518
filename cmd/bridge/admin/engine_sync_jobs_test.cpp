/*
 * Tests the sync-job adapter and the sync endpoints on top of it, using an in-memory engine in
 * place of the real one. The fixture hands newEngineSyncJobs a function that returns engine_ at
 * the time of the call, so a test can fill the engine's job list or drop the engine altogether and
 * see the effect on the next request. Some checks call services_.sync directly, others go through
 * the handlers and compare whole response bodies.
 */
#include "cmd/bridge/admin/engine_sync_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "cmd/bridge/admin/admin_api_fixture.h"
#include "pkg/pdb/pg_error.h"

namespace vorerero::bridge::admin {
namespace {

using namespace std::chrono_literals;

// A unique violation as the database reports it. The memory engine wraps it when a bucket gets a
// second job, and the recognition test wraps it by hand.
const Error errDuplicate = pdb::PgError{.Severity = "ERROR",
                                        .Code = std::string(pdb::kUniqueViolation),
                                        .Text = "duplicate key value violates unique constraint \"sync_jobs_pkey\""};

// The engine's jobs by bucket in memory, in insertion order.
class memoryEngine final : public synceng::Engine {
 public:
  // Public so that tests can set up records directly, without the duplicate check in CreateJob.
  std::vector<synceng::Job> jobs;

  Result<synceng::Job> Job(const Context&, const std::string& bucket) override {
    for (const auto& j : jobs) {
      if (j.Bucket == bucket) return j;
    }
    // A missing job is a plain error with text, which ReadSyncHandler is expected to answer with
    // 404.
    return Unexpected(errors::Errorf("failed to get job for bucket \"{}\": no rows", bucket));
  }
  Result<std::vector<synceng::Job>> ListJobs(const Context&) override { return jobs; }
  Result<synceng::Job> CreateJob(const Context& ctx, const std::string& bucket, const std::string& from,
                                 const std::string& to, const std::string& state) override {
    // Wrapping errDuplicate instead of returning it bare makes IsJobExists look through the added
    // text to the cause.
    if (Job(ctx, bucket)) return Unexpected(errors::Errorf("adding sync job: {}", errDuplicate));
    jobs.push_back(synceng::Job{.Bucket = bucket, .FromRegion = from, .ToRegion = to, .State = state});
    return jobs.back();
  }
  Error RemoveJob(const Context&, const std::string& bucket) override {
    // Removing a bucket without a job erases nothing and still succeeds.
    std::erase_if(jobs, [&](const synceng::Job& j) { return j.Bucket == bucket; });
    return {};
  }
  void StartWorkers(const Context&) override {}
};

// A record with every field set to a value of its own, so a field that is dropped or mixed up
// shows in the JSON. The byte count of 2^40 does not fit in 32 bits, and the object name holds
// characters that the JSON writer escapes.
synceng::Job fullRecord() {
  // The offsets from this time test how fractions are printed: 1500ms later reads 05:06:08.5Z and
  // 250us later 05:06:07.00025Z, without trailing zeros.
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 5h + 6min + 7s;
  return synceng::Job{.Bucket = "photos",
                      .FromRegion = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
                      .ToRegion = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb",
                      .CreatedAt = at,
                      .LastStateChangeAt = at + 1500ms,
                      .LastResetAt = at + 250us,
                      .State = "inactive",
                      .LastProcessedObject = "dir/<a>&b",
                      .LastProcessedObjectVersion = "v-7",
                      .TransferredTotal = 3,
                      .TransferredBytes = int64_t{1} << 40,
                      .SkippedTotal = 2,
                      .PreviousState = "running",
                      .StateInactiveReason = "bucket gone",
                      .Heartbeat = at + 9s};
}

class EngineSyncJobsTest : public testing::AdminEndpointsTest {
 protected:
  EngineSyncJobsTest() {
    // The lambda captures this and not the pointer, so setting engine_ to null later reaches the
    // adapter. engine_ is already initialised when the constructor body runs.
    services_.sync = newEngineSyncJobs([this] { return engine_; });
  }
  http::testing::ResponseRecorder read(const std::string& bucket) {
    return call(&vorereroHandlers::ReadSyncHandler,
                admin("GET", "/sync/" + bucket, std::nullopt, {{"vbucket", bucket}}));
  }

  std::shared_ptr<memoryEngine> engine_ = std::make_shared<memoryEngine>();
  Context ctx_ = Context::Background();
};

TEST_F(EngineSyncJobsTest, ShowsTheEngineRecordWithoutItsResumeVersionAndHeartbeat) {
  engine_->jobs = {fullRecord()};
  auto w = read("photos");
  EXPECT_EQ(w.Code, 200);
  // The exact body also proves what is absent: neither the object version "v-7" nor the heartbeat
  // appears, and toBackend is present but empty.
  EXPECT_EQ(w.Body, R"({"vbucket":"photos","fromRegion":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",)"
                    R"("toRegion":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb","toBackend":"",)"
                    R"("createdAt":"2026-03-04T05:06:07Z","lastStateChangeAt":"2026-03-04T05:06:08.5Z",)"
                    R"("lastResetAt":"2026-03-04T05:06:07.00025Z","state":"inactive",)"
                    R"("lastProcessedObject":"dir/\u003ca\u003e\u0026b","transferredTotal":3,)"
                    R"("transferredBytes":1099511627776,"skippedTotal":2,"previousState":"running",)"
                    R"("stateInactiveReason":"bucket gone"})"
                    "\n");

  // A fresh job: the optional keys go, the empty ones stay.
  engine_->jobs = {synceng::Job{.Bucket = "new", .FromRegion = "", .State = "ready"}};
  auto fresh = read("new");
  EXPECT_EQ(fresh.Code, 200);
  // toRegion and stateInactiveReason are the keys that disappear when empty. Times that were not
  // set print as the first day of year 1.
  EXPECT_EQ(fresh.Body, R"({"vbucket":"new","fromRegion":"","toBackend":"","createdAt":"0001-01-01T00:00:00Z",)"
                        R"("lastStateChangeAt":"0001-01-01T00:00:00Z","lastResetAt":"0001-01-01T00:00:00Z",)"
                        R"("state":"ready","lastProcessedObject":"","transferredTotal":0,"transferredBytes":0,)"
                        R"("skippedTotal":0,"previousState":""})"
                        "\n");
  EXPECT_EQ(read("nothing").Code, 404);
}

TEST_F(EngineSyncJobsTest, ListsAtMostTheLimitInTheEngineOrder) {
  // Buckets are added from b1001 down to b1, so engine order differs from name order, and one job
  // more than the limit exists. The cut must drop b1 and leave b2 last.
  for (int i = 1001; i > 0; --i) engine_->jobs.push_back(synceng::Job{.Bucket = fmt::format("b{}", i)});
  auto listed = services_.sync->ListJobs(ctx_, 1000);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1000u);
  EXPECT_EQ(listed->front().Bucket, "b1001");
  EXPECT_EQ(listed->back().Bucket, "b2");

  auto w = call(&vorereroHandlers::ListSyncHandler, admin("GET", "/sync"));
  EXPECT_EQ(w.Code, 200);
  // The handler is given no limit in the request and still returns 1000 entries.
  EXPECT_EQ(nlohmann::json::parse(w.Body).size(), 1000u);
  engine_->jobs.clear();
  // No jobs must give an empty JSON array, not null.
  EXPECT_EQ(call(&vorereroHandlers::ListSyncHandler, admin("GET", "/sync")).Body, "[]\n");
}

// IsJobExists may be true only for the unique violation. Other engine errors, a failed connection
// and the empty error must all be told apart from it.
TEST_F(EngineSyncJobsTest, RecognisesOnlyASecondJobForTheBucket) {
  struct Case {
    const char* name;
    Error err;
    bool exists;
  };
  const Case cases[] = {
      {"unique violation, wrapped", errors::Errorf("adding sync job: {}", errDuplicate), true},
      {"no job", synceng::ErrNoJobExists, false},
      {"initial state", synceng::ErrInvalidInitialState, false},
      {"store down", errors::New("connection refused"), false},
      {"no error", Error{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(services_.sync->IsJobExists(c.err), c.exists) << c.name;

  // The engine's own refusal of a second job is the one recognised.
  ASSERT_TRUE(services_.sync->CreateJob(ctx_, "b", "from", "to", "ready").has_value());
  // The same call a second time now fails in the engine, which ties the recognised error to a real
  // refusal and not only to one built by hand.
  auto second = services_.sync->CreateJob(ctx_, "b", "from", "to", "ready");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(services_.sync->IsJobExists(second.error()));
}

TEST_F(EngineSyncJobsTest, WithoutAnEngineEveryEndpointAnswersNotImplemented) {
  // The adapter was built while an engine existed. Dropping it now works because the adapter asks
  // again on each call.
  engine_ = nullptr;
  EXPECT_FALSE(services_.sync->Available());
  EXPECT_FALSE(services_.sync->Job(ctx_, "photos").has_value());
  // RemoveJob returns an Error, so true here means that it failed.
  EXPECT_TRUE(services_.sync->RemoveJob(ctx_, "photos"));
  // Each request comes from a function, so it is built just before its handler is called.
  const std::pair<Method, std::function<http::Request()>> calls[] = {
      {&vorereroHandlers::ListSyncHandler, [] { return admin("GET", "/sync"); }},
      {&vorereroHandlers::ReadSyncHandler,
       [] {
         return admin("GET", "/sync/photos", std::nullopt, {{"vbucket", "photos"}});
       }},
      {&vorereroHandlers::CreateSyncHandler,
       [] { return admin("POST", "/sync", R"({"name":"photos","vregion":"moto"})"); }},
  };
  for (const auto& [method, request] : calls) {
    auto w = call(method, request());
    EXPECT_EQ(w.Code, 501);
    EXPECT_NE(w.Body.find("NotImplemented"), std::string::npos) << w.Body;
  }
  // Create must notice the missing engine before it asks the bridge about the bucket.
  EXPECT_TRUE(bridge_->bucketCalls.empty());

  // The process's services reach the engine start-up sets, once it is set.
  auto process = defaultHandlerServices("t").sync;
  ASSERT_NE(process, nullptr);
  // The test does not assume whether this process has a default engine. It only requires that the
  // adapter agrees with synceng::DefaultEngine.
  EXPECT_EQ(process->Available(), synceng::DefaultEngine() != nullptr);
}

}  // namespace
}  // namespace vorerero::bridge::admin
