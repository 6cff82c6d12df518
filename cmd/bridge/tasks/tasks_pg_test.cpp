// The data-moving tasks on the real chain: the registry on PostgreSQL, the
// registry middleware over the write-back cache router and our cache nodes,
// and a filesystem backend as an ordinary region. Tasks are run by hand
// from the rows the registry and the tasks schedule.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/bridge/tasks/cache_sweep.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/evict_cache.h"
#include "cmd/bridge/tasks/instance_data.h"
#include "cmd/bridge/tasks/lifecycle_abort.h"
#include "cmd/bridge/tasks/services.h"
#include "cmd/bridge/tasks/sync_services.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "pkg/edp/service.h"
#include "pkg/edp/system.h"
#include "pkg/edp/testing/fake_tika.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/objectregistry/stored_keys.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/task/testing/fake_clock.h"
#include "pkg/wbc/evict.h"
#include "pkg/wbc/process_client.h"
#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::bridge::tasks {
namespace {

using cmd::fs::testing::Upload;
using objectregistry::testing::kWBCUpstream;
using namespace std::chrono_literals;

// The facade as the tasks see it: the cache regions, buckets in any state,
// and the removals they ask for, recorded.
class tasksBridge : public router::testing::cacheRegionsBridge {
 public:
  // Finds a bucket by name in the "active" state alone: a retired bucket gives the same
  // ErrVirtualBucketNotFound as an unknown name. A task that has to see a retired bucket goes by
  // id through GetBucketByIDInAnyState instead.
  Result<conf::VirtualBucket> GetBucket(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = buckets.find(name);
    if (it == buckets.end() || it->second.State != "active") return Unexpected(conf::ErrVirtualBucketNotFound);
    return it->second;
  }
  // Looks past the state, so retired buckets are found too. A set bucketErr answers before the
  // search, which lets a test tell a configuration that cannot be read (worth a retry) from a
  // bucket that is gone (the end of the task). The map is keyed by name, hence the scan for the
  // id.
  Result<conf::VirtualBucket> GetBucketByIDInAnyState(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (bucketErr) return Unexpected(bucketErr);
    for (const auto& [name, b] : buckets) {
      if (b.ID.String() == id) return b;
    }
    return Unexpected(conf::ErrVirtualBucketNotFound);
  }
  // Notes the request and leaves the bucket in the map, so a later lookup still finds it; tests
  // judge a deletion by the "bucket <id>" entry in removed.
  Error DeleteBucket(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    removed.push_back("bucket " + id);
    return {};
  }
  // Notes "upstream <bucket name> <region id>", so a test can tell which of a bucket's regions was
  // given up.
  Error DeleteUpstreamBuckets(const Context&, const conf::VirtualBucket& b, const conf::VirtualRegion& r) override {
    std::lock_guard lock(mu);
    removed.push_back("upstream " + b.Name + " " + r.ID.String());
    return {};
  }
  // The request is noted even when backendErr makes it fail, so removed lists what was asked for,
  // not what succeeded.
  Error DeleteBackend(const Context&, const UUID& id) override {
    std::lock_guard lock(mu);
    removed.push_back("backend " + id.String());
    return backendErr;
  }

  // Read without mu, unlike the maps above, which is why remotes must not change while a task is
  // running on another thread. An empty list makes the eviction task's precondition fail.
  BrxCacheConfig CacheConfig() const override { return {.Remotes = remotes}; }
  Result<ReadCacheConfig> GetReadCacheConfig(const Context&) override { return readCache; }

  // Guarded by mu.
  std::map<std::string, conf::VirtualBucket> buckets;
  // One entry per request, in call order. Tests compare the whole vector, so a removal that should
  // not have been asked for fails them just as a missing one does.
  std::vector<std::string> removed;
  // A default Error means success; a test sets one of these to make the matching call fail.
  Error bucketErr, backendErr;
  // Set before the tasks run.
  std::vector<std::string> remotes;
  ReadCacheConfig readCache;
};

// Recognises content and asks for what the test sets.
class fakePolicies final : public edp::System {
 public:
  // Stands in for the policy engine. It reads the content to its end first, so seen proves which
  // bytes the task handed over: for "secret text" in doc.txt it becomes "photos/doc.txt 11 secret
  // text", where 11 is the size the caller passed.
  Result<edp::Evaluation> Evaluate(const Context&, const std::string& bucket, const std::string& key, int64_t size,
                                   io::Reader& content) override {
    VORERERO_TRY(std::string data, io::ReadAll(content));
    seen = bucket + "/" + key + " " + std::to_string(size) + " " + data;
    // Thrown rather than returned, to exercise the path on which a run turns an exception into an
    // error beginning with "panic - " and a retry.
    if (fault) throw std::runtime_error("policy engine crashed");
    std::this_thread::sleep_for(delay);  // a slow inspection
    return answer;
  }
  edp::Evaluation answer;
  // Holds the last evaluation only; a test clears it to show that a following run did not ask the
  // policies.
  std::string seen;
  bool fault = false;
  std::chrono::milliseconds delay{0};
};

// Base of the tests here: a database-backed registry, a cache cluster, the routing over both and a
// recording facade. Much of it is published through process-wide variables (DefaultRegistry,
// ProcessClient, the services, ReadCacheEnabled), so two of these tests cannot run at once in one
// process.
class TasksTest : public objectregistry::testing::RegistryTest {
 protected:
  // The order matters: types before the runner that uses them, the runner before the registry that
  // schedules through it, the cluster and the facade's cache regions before the routing, and the
  // routing before the services. The photos bucket comes last because it copies the facade's
  // regions.
  void SetUp() override {
    RegistryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process's own task types, in place of the fixture's stand-ins.
    types_ = task::NewTypeRegistry();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE reads as "registered
    // without error" here and throughout these tests.
    ASSERT_FALSE(objectregistry::RegisterTaskTypes(*types_));
    ASSERT_FALSE(RegisterTaskTypes(*types_));
    // PUTs leave the processing task, which these tests run; the copy that
    // the registration schedules in its place has a test of its own.
    objectregistry::RegisterUploadCopyTaskProvider(nullptr);
    auto made = task::NewPostgresRunner(ctx_, types_, db_, "host", [] { return logger::Default(); });
    ASSERT_TRUE(made) << made.error().Message();
    runner_ = made->Runner;
    // The fixture's registry is replaced by one on the new runner, so that the tasks its
    // operations schedule are of the types registered above and can be unmarshalled by run().
    reg_ = std::make_shared<objectregistry::PgRegistry>(db_, runner_);
    objectregistry::DefaultRegistry.store(reg_);

    // Tests address nodes 0 to 2 and take node 2 down, and one of them uploads a part meanwhile,
    // so a cluster of another shape must still have a node 2 and accept writes without it.
    cluster_ = tarnel::cache::testing::StartCluster(2, 1);
    ASSERT_TRUE(cluster_.client);
    wbc::ProcessClient.store(cluster_.client);
    facade_->putRegion(facade_->wbc);
    facade_->putRegion(facade_->rc);
    routes_.bridge_ = facade_;
    // The lambda holds its own reference to the facade, so the facade lives as long as any copy of
    // this function does.
    routes_.env_.bridge = [b = facade_] { return std::shared_ptr<Bridge>(b); };
    routing_ = router::NewRouting(routes_.env_);
    SetServices({.bridge = routes_.env_.bridge, .routing = routing_});
    photos_ = bucket("photos");
  }
  // Undoes the process-wide settings in roughly the reverse order of SetUp: the services go before
  // the routing they point at, and the routing is shut down while the cache client is still set.
  // routing_ is checked because SetUp may have returned before making it.
  void TearDown() override {
    SetServices({});
    edp::setActiveSystem(nullptr);
    wbc::ReadCacheEnabled = false;
    if (routing_) routing_->Shutdown();
    wbc::ProcessClient.store(nullptr);
    RegistryTest::TearDown();
  }

  // A registered bucket with upstream buckets in both cache regions.
  conf::VirtualBucket bucket(const std::string& name, bool caching = false) {
    conf::VirtualBucket vb = NewBucket(name, "Disabled");
    vb.Caching = caching;
    // Each upstream bucket gets its own copy of the region, so a later change to the facade's
    // region does not reach buckets made earlier. Tests append further upstream buckets for
    // regions of their own.
    for (const conf::VirtualRegion* r : {&facade_->wbc, &facade_->rc}) {
      auto ub = std::make_shared<conf::UpstreamBucket>();
      ub->Name = name + "-cache";
      ub->VirtualRegionID = r->ID;
      ub->VirtualRegion = std::make_shared<conf::VirtualRegion>(*r);
      ub->UpstreamRegionID = r->UpstreamRegions.front()->ID;
      vb.UpstreamBuckets.push_back(ub);
    }
    // The bucket is complete before it is published, and the lock covers the map alone. A second
    // call with the same name replaces the entry. The caller gets a copy, so a change to it
    // reaches the tasks only through setBucket.
    std::lock_guard lock(facade_->mu);
    facade_->buckets[name] = vb;
    return vb;
  }
  void setBucket(const conf::VirtualBucket& vb) {
    std::lock_guard lock(facade_->mu);
    facade_->buckets[vb.Name] = vb;
  }

  std::shared_ptr<cmd::MiddlewareLayer> writes() {
    // A new router and layer for each call, over the shared registry. Nothing is carried from one
    // call to the next, so the upload workers can each call this on their own thread.
    auto router = routing_->NewWriteBackCacheBackendRouter(ctx_);
    EXPECT_TRUE(router) << router.error().Message();
    return std::make_shared<middleware::registryMiddleware>(middleware::NewRouterLayer(*router), *reg_,
                                                            routes_.env_.bridge);
  }
  // Writes through the cache layer as a PUT would, then reads the object back from the registry:
  // callers need the registry's record, which leads to the segment and its instances. On failure
  // the test is marked failed and an empty record returned.
  objectregistry::ObjectInfo put(const conf::VirtualBucket& vb, const std::string& key, const std::string& data) {
    Upload up(data);
    auto oi = writes()->PutObject(ctx_, vb, key, *up, {});
    EXPECT_TRUE(oi) << oi.error().Message();
    auto o = reg_->GetVirtualObject(ctx_, vb, key);
    EXPECT_TRUE(o) << o.error().Message();
    return o.value_or(objectregistry::ObjectInfo{});
  }
  // Asks the registry afresh on each call, so it shows what a task has changed since o was read. A
  // deleted segment and a failed lookup both come back as an empty list; tests that need to tell
  // them apart check the error of SegmentByID.
  std::vector<objectregistry::SegmentInstance> instances(const objectregistry::ObjectInfo& o) {
    auto s = reg_->SegmentByID(ctx_, SegmentOf(o));
    return s ? s->Instances : std::vector<objectregistry::SegmentInstance>{};
  }
  // The bytes of an instance, read where it lies.
  Result<std::string> read(const objectregistry::SegmentInstance& instance) {
    // The stored row is preferred, but when it is gone the passed instance is used with the shards
    // it already names. That is what makes EXPECT_FALSE(read(x)) after a deletion a check on the
    // bytes and not merely on the missing row.
    auto loaded = reg_->SegmentInstanceByID(ctx_, instance.ID);
    auto full = loaded ? std::make_shared<objectregistry::SegmentInstance>(*loaded)
                       : std::make_shared<objectregistry::SegmentInstance>(instance);
    // Bucket and key stay blank because this lookup goes by ActiveSegment, which names the shards
    // to read.
    VORERERO_TRY(auto r, router::NewSegmentLookupBackend(routing_)->GetObjectNInfo(
                             ctx_, conf::VirtualBucket{}, "", nullptr, {}, cmd::readLock, {.ActiveSegment = full}));
    return io::ReadAll(*r);
  }

  // A virtual region row for a filesystem backend; the facade knows it
  // unless known is false (its router cannot be built then).
  router::testing::simpleSetup region(const std::string& name, bool known = true) {
    // The region exists twice: as a row the registry's instances can refer to, and in the facade,
    // from which routers are built. The two carry the same id. It has one data shard and no
    // parity, so an instance stored there has its bytes in Shards.at(0).
    auto local = routes_.fsBackend(name);
    auto inserted = db_.Exec(ctx_,
                             "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, "
                             "performance_profile, discard_data_shards, is_default) "
                             "VALUES ($1, $2, 'active', false, 1, 0, '', false, false)",
                             local.region.ID, local.region.Name);
    EXPECT_TRUE(inserted) << inserted.error().Message();
    // Only the facade forgets the region; its database row stays, so instances can still be
    // recorded in a region that cannot be reached.
    if (!known) {
      std::lock_guard lock(facade_->mu);
      facade_->regions.erase(local.region.Name);
    }
    return local;
  }
  // What a finished copy leaves: a second instance of o's segment in the
  // region of local, stored on its filesystem backend.
  objectregistry::SegmentInstance copyTo(const router::testing::simpleSetup& local, const objectregistry::ObjectInfo& o,
                                         const std::string& data) {
    // The new id serves both as the instance's row id and as the key of the object stored in the
    // region. SegmentOf(o) ties it to the same segment as the cached instance, which is what makes
    // it a second copy.
    objectregistry::SegmentInstance instance{.ID = UUID::NewRandom().String(), .SegmentID = SegmentOf(o)};
    auto vb = router::testing::bucketIn(local.region.Name + "-bucket", local.region, local.region.Name + "-up");
    auto router = routing_->NewBackendRouterFromRegionID(ctx_, local.region.ID.String());
    EXPECT_TRUE(router) << router.error().Message();
    // EXPECT_TRUE only records the failure, so the helper has to stop here itself before using the
    // router.
    if (!router) return instance;
    EXPECT_FALSE((*router)->MakeBucket(ctx_, vb));
    // Shared with the upload below, which fills in the shards it wrote. The same object is then
    // saved and returned, so callers know the backend bucket and key of the copy.
    auto active = std::make_shared<objectregistry::SegmentInstance>(instance);
    Upload up(data);
    auto stored = (*router)->PutObject(ctx_, vb, instance.ID, *up, {.ActiveSegment = active});
    EXPECT_TRUE(stored) << stored.error().Message();
    for (auto& shard : active->Shards) shard.UpstreamRegionID = kWBCUpstream;  // any registered upstream serves the row
    EXPECT_FALSE(reg_->SaveSegmentInstance(ctx_, *active));
    return *active;
  }

  // A tasks row as text. data is the task's JSON, which tests parse to check its fields or edit
  // before running it.
  struct row {
    std::string id, name, description, data;
  };
  // The waiting rows of a task type, oldest first.
  std::vector<row> rows(std::string_view typeName) {
    // The data column holds bytes, hence convert_from to get the JSON as text. Ordering by timeout
    // puts the row that falls due first at index 0.
    auto q = db_.Query(ctx_,
                       "SELECT id::text AS id, name, description, convert_from(data, 'UTF8') AS data FROM tasks "
                       "WHERE name = $1 ORDER BY timeout",
                       std::string(typeName));
    EXPECT_TRUE(q) << q.error().Message();
    std::vector<row> out;
    if (!q) return out;
    for (const auto& r : *q) {
      out.push_back({r.Get<std::string>("id").value_or(""), r.Get<std::string>("name").value_or(""),
                     r.Get<std::string>("description").value_or(""), r.Get<std::string>("data").value_or("")});
    }
    return out;
  }
  // Runs the task stored in a row, as the runner would.
  task::RunResult run(std::string_view typeID, const row& r) {
    // Rebuilds the task from its type id and JSON, so a field that does not survive being stored
    // shows up as a failure. The row is not removed by this: a test that counts rows afterwards
    // clears the table between its cases.
    auto t = types_->unmarshal(*UUID::Parse(typeID), r.data);
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return {};
    return (*t)->Run(ctx_, *runner_);
  }
  template <class T>
  static const T& followUp(const task::RunResult& r) {
    // Returned when the follow-up is missing or of another type; being static, it outlives the
    // call. Otherwise the reference points into r.Task, so it is valid only while r keeps that
    // task.
    static const T none;
    auto* t = dynamic_cast<const T*>(r.Task.get());
    EXPECT_NE(t, nullptr) << "no follow-up of the expected type";
    return t ? *t : none;
  }
  static void expectDueIn(const task::RunResult& r, std::chrono::seconds d) {
    // The run set r.At before this line reads the clock, so the remaining time can only be at or
    // below d. Ten seconds are allowed for a slow machine: for d = 60s, anything above 50s up to
    // 60s passes.
    const auto in = r.At - std::chrono::system_clock::now();
    EXPECT_GT(in, d - 10s);
    EXPECT_LE(in, d);
  }

  // Declared first and so destroyed last of these members, after the routing and the facade below.
  tarnel::cache::testing::Cluster cluster_;
  std::shared_ptr<tasksBridge> facade_ = std::make_shared<tasksBridge>();
  router::testing::routingEnv routes_;
  std::shared_ptr<router::Routing> routing_;
  conf::VirtualBucket photos_;
};

// Runs the processing task for the three combinations that matter and reads the copy row it
// writes. The cached instance is kept after the copy only when the bucket has caching on and the
// process has a read cache; in the other two cases DeleteSourceOnSuccess is true.
TEST_F(TasksTest, ProcessingSchedulesTheCopyAndChoosesWhatHappensToTheCachedInstance) {
  struct Case {
    std::string name;
    bool caching, readCache;
    bool wantDeleteSource;
  };
  std::vector<Case> cases = {
      {"caching off", false, true, true},
      {"caching on, read cache in use", true, true, false},
      {"caching on, no read cache", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case would otherwise be counted with this one's.
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
    // The pointer difference is the index of the case, giving the names b-0, b-1 and b-2, so that
    // each case writes key k in a bucket of its own.
    auto vb = bucket("b-" + std::to_string(&c - cases.data()), c.caching);
    wbc::ReadCacheEnabled = c.readCache;
    auto o = put(vb, "k", "hello");
    auto processing = rows(kProcessWBCTaskName);
    ASSERT_EQ(processing.size(), 1u);
    task::RunResult r = run(kProcessWBCTaskType, processing[0]);
    // The copy is a row of its own and not a follow-up of this run; a run with neither follow-up
    // nor error has finished for good.
    EXPECT_FALSE(r.Task);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    auto copies = rows(kCopySegmentInstanceTaskName);
    ASSERT_EQ(copies.size(), 1u);
    // Nothing has been copied yet, so the segment has one instance, the cached one, and the copy
    // must name it as its source.
    const std::string instance = instances(o).at(0).ID;
    EXPECT_EQ(copies[0].description, "Copy segment instance " + instance);
    auto copy = nlohmann::json::parse(copies[0].data);
    EXPECT_EQ(copy["SegmentInstanceID"], instance);
    EXPECT_EQ(copy["DeleteSourceOnSuccess"], c.wantDeleteSource);
    EXPECT_EQ(copy["EnsureEncrypted"], false);
    EXPECT_EQ(copy["AbortUploadOnContextCancel"], false);
    EXPECT_TRUE(copy["Progress"].is_null());
  }
}

// Without a policy system the PUT's registration schedules the copy itself:
// the row processing would write, and no processing row.
TEST_F(TasksTest, WithoutPoliciesThePutSchedulesTheCopyProcessingWouldHave) {
  // Registering into a throwaway registry is done for the side effect on the process-wide hooks:
  // it brings back the upload copy provider that SetUp removed. types_ already has the task types.
  ASSERT_FALSE(RegisterTaskTypes(*task::NewTypeRegistry()));  // the hooks as start-up sets them
  struct Case {
    std::string name;
    bool caching, readCache;
    bool wantDeleteSource;
  } cases[] = {
      {"caching off", false, true, true},
      {"caching on, read cache in use", true, true, false},
      {"caching on, no read cache", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
    auto vb = bucket("d-" + std::to_string(&c - cases), c.caching);
    wbc::ReadCacheEnabled = c.readCache;
    auto o = put(vb, "k", "hello");
    // The PUT alone must have left the copy row; no task has been run at this point.
    EXPECT_TRUE(rows(kProcessWBCTaskName).empty());
    auto copies = rows(kCopySegmentInstanceTaskName);
    ASSERT_EQ(copies.size(), 1u);
    const std::string instance = instances(o).at(0).ID;
    EXPECT_EQ(copies[0].description, "Copy segment instance " + instance);
    auto copy = nlohmann::json::parse(copies[0].data);
    EXPECT_EQ(copy["SegmentInstanceID"], instance);
    EXPECT_EQ(copy["DeleteSourceOnSuccess"], c.wantDeleteSource);
    EXPECT_EQ(copy["EnsureEncrypted"], false);
    EXPECT_EQ(copy["AbortUploadOnContextCancel"], false);
    EXPECT_TRUE(copy["Progress"].is_null());
  }
  // The provider is process-wide. Left in place, a later PUT would schedule its copy directly and
  // leave no processing row to run.
  objectregistry::RegisterUploadCopyTaskProvider(nullptr);
}

TEST_F(TasksTest, ProcessingAppliesThePoliciesToTheCachedBytes) {
  auto policies = std::make_shared<fakePolicies>();
  policies->answer = {.Encrypt = true, .ExpirationParams = edp::ExpirationParams{.Days = 2}};
  edp::setActiveSystem(policies);
  auto o = put(photos_, "doc.txt", "secret text");
  ASSERT_TRUE(run(kProcessWBCTaskType, rows(kProcessWBCTaskName).at(0)).Task == nullptr);
  EXPECT_EQ(policies->seen, "photos/doc.txt 11 secret text");
  auto copy = nlohmann::json::parse(rows(kCopySegmentInstanceTaskName).at(0).data);
  EXPECT_EQ(copy["EnsureEncrypted"], true);
  auto after = reg_->GetVirtualObject(ctx_, photos_, "doc.txt");
  ASSERT_TRUE(after && after->Expiry);
  // Two days are 48 hours from the evaluation, and some time has passed since, so the rest lies
  // just below 48h. The lower bound of 47h leaves an hour for the run and would still catch an
  // expiry one day short.
  const auto in = *after->Expiry - std::chrono::system_clock::now();
  EXPECT_GT(in, 47h);
  EXPECT_LE(in, 48h);

  // A copy operation's object skips the policies; a zero expiration sets none.
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
  // Emptied so that the check after the skipped run can only be failed by a new evaluation.
  policies->seen.clear();
  // ExpirationParams is present here but holds default values, which is a different answer from
  // one with no ExpirationParams at all.
  policies->answer = {.Encrypt = false, .ExpirationParams = edp::ExpirationParams{}};
  auto second = put(photos_, "plain.txt", "x");
  auto processing = rows(kProcessWBCTaskName).at(0);
  // The stored JSON is edited and run twice, first with SkipEDP set and then without, so the two
  // runs differ in that field alone.
  auto skip = nlohmann::json::parse(processing.data);
  skip["SkipEDP"] = true;
  processing.data = skip.dump();
  ASSERT_TRUE(run(kProcessWBCTaskType, processing).Task == nullptr);
  EXPECT_EQ(policies->seen, "");
  // Clears any copy row of the first run, so that the second starts from the same state.
  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks WHERE name = $1", std::string(kCopySegmentInstanceTaskName)));
  skip["SkipEDP"] = false;
  processing.data = skip.dump();
  ASSERT_TRUE(run(kProcessWBCTaskType, processing).Task == nullptr);
  EXPECT_EQ(policies->seen, "photos/plain.txt 1 x");
  auto plain = reg_->GetVirtualObject(ctx_, photos_, "plain.txt");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Expiry);
}

// The policies take 400ms while the run's context ends after 100ms, so the deadline passes in the
// middle of the evaluation. The second half runs the same task again with a policy engine that
// throws.
TEST_F(TasksTest, ProcessingOutlastsTheRunsDeadlineAndRetriesAFault) {
  auto policies = std::make_shared<fakePolicies>();
  policies->answer = {.ExpirationParams = edp::ExpirationParams{.Days = 1}};
  policies->delay = 400ms;
  edp::setActiveSystem(policies);
  put(photos_, "large.bin", "content");
  auto processing = rows(kProcessWBCTaskName).at(0);
  // Unmarshalled here instead of through run(), because the test passes a context and later a
  // runner of its own.
  auto t = types_->unmarshal(*UUID::Parse(kProcessWBCTaskType), processing.data);
  ASSERT_TRUE(t) << t.error().Message();

  // The inspection outlasts the runner's deadline for the run: the expiry
  // and the copy still follow, or the object would never leave the cache.
  auto [runCtx, cancel] = Context::WithTimeout(ctx_, 100ms);
  // The context expires about 300ms before Evaluate returns; what the task does afterwards (saving
  // the expiry, scheduling the copy) must therefore not depend on it.
  task::RunResult r = (*t)->Run(runCtx, *runner_);
  cancel();
  EXPECT_FALSE(r.Task);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(rows(kCopySegmentInstanceTaskName).size(), 1u);
  auto after = reg_->GetVirtualObject(ctx_, photos_, "large.bin");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Expiry);

  // A fault inside the run is a retry a minute later, also on a runner
  // without a logger.
  policies->delay = 0ms;
  // The task can run again on the same object because the copy was only scheduled, never carried
  // out, so the instance is still in the cache and its bytes are evaluated once more.
  policies->fault = true;
  auto quiet = task::NewPostgresRunner(ctx_, types_, db_, "quiet", [] { return std::shared_ptr<logger::Logger>(); });
  ASSERT_TRUE(quiet) << quiet.error().Message();
  r = (*t)->Run(ctx_, *quiet->Runner);
  EXPECT_EQ(r.Err.Message(), "panic - policy engine crashed");
  // The task ran with a counter of 0, so its follow-up carries 1.
  EXPECT_EQ(followUp<ProcessWriteBackCacheObjectTask>(r).RetryCounter, 1);
  expectDueIn(r, 60s);
}

// The started policy service over this database and the stand-in
// extraction server: its outcome is the task's decision, and an extraction
// failure is a retry.
TEST_F(TasksTest, ProcessingWithThePolicyService) {
  edp::testing::FakeTika tika;
  // The server has to be up first, as the service is started with its URL. One of the requests
  // counted further down is the /version call.
  ASSERT_FALSE(edp::systemStart(ctx_, db_, nullptr, tika.URL()));
  const edp::dbSys store(db_, nullptr);
  // The fields both policies share. It ends right after the "conditions" key, so each policy goes
  // on with its own array of conditions and then its actions.
  const std::string head = R"("name":"n","created-by":"a","created-at":"2026-01-01T00:00:00Z","conditions":)";
  // The second member of the result is a status, and 0 means the policy was stored.
  ASSERT_EQ(store
                .CreatePolicy(ctx_,
                              R"({"id":"pdf",)" + head +
                                  R"([{"filetype-filter":{"filetype":["pdf"]},"content-filter":["secret"]}],)"
                                  R"("actions":[{"action":"encrypt"}]})",
                              "")
                .second,
            0);
  ASSERT_EQ(store
                .CreatePolicy(ctx_,
                              R"({"id":"tmp",)" + head +
                                  R"([{"filetype-filter":{"filetype":["tmp"]}}],)"
                                  R"("actions":[{"action":"expire","arguments":{"days":1}}]})",
                              "")
                .second,
            0);
  struct Case {
    const char* key;
    const char* data;
    bool encrypted, expires;
  };
  // The pdf policy needs the file type and the word "secret": a.pdf has both, b.pdf lacks the word
  // and d.txt lacks the type, so only a.pdf is encrypted. The tmp policy goes by type alone, so
  // c.tmp gets an expiry whatever it contains.
  const Case cases[] = {
      {"a.pdf", "%PDF-1.7\nsecret", true, false},
      {"b.pdf", "%PDF-1.7\nplain", false, false},
      {"c.tmp", "scratch", false, true},
      {"d.txt", "secret", false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
    put(photos_, c.key, c.data);
    ASSERT_TRUE(run(kProcessWBCTaskType, rows(kProcessWBCTaskName).at(0)).Task == nullptr) << c.key;
    auto copy = nlohmann::json::parse(rows(kCopySegmentInstanceTaskName).at(0).data);
    EXPECT_EQ(copy["EnsureEncrypted"], c.encrypted) << c.key;
    auto after = reg_->GetVirtualObject(ctx_, photos_, c.key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Expiry.has_value(), c.expires) << c.key;
  }
  // One request at start and one each for a.pdf and b.pdf make three; c.tmp and d.txt are decided
  // without their text being extracted.
  EXPECT_EQ(tika.Requests().size(), 3u) << "/version, and /tika for each PDF";

  ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
  // From here the extraction server answers with status 500. Whether e.pdf has to be encrypted
  // depends on its text, so the decision cannot be made.
  tika.Config({{"status", 500}});
  put(photos_, "e.pdf", "%PDF-1.7\nsecret");
  task::RunResult failed = run(kProcessWBCTaskType, rows(kProcessWBCTaskName).at(0));
  EXPECT_NE(failed.Err.Message().find("response code 500"), std::string::npos) << failed.Err.Message();
  EXPECT_EQ(followUp<ProcessWriteBackCacheObjectTask>(failed).RetryCounter, 1);
  expectDueIn(failed, 60s);
  // No copy may be scheduled while the decision is open, or the object could reach its region
  // without the encryption a policy asks for.
  EXPECT_TRUE(rows(kCopySegmentInstanceTaskName).empty());
  edp::systemStop();
}

// One row is run through four situations. Failures that may pass (registry database,
// configuration) give a follow-up; a bucket or instance that is gone gives an error without one,
// which ends the task. No copy may come out of any of them.
TEST_F(TasksTest, ProcessingEndsOnlyWhenTheInstanceOrBucketIsGone) {
  auto o = put(photos_, "k", "hello");
  auto processing = rows(kProcessWBCTaskName).at(0);

  // A passing database failure is retried, not taken for a missing instance.
  objectregistry::DefaultRegistry.store(std::make_shared<objectregistry::PgRegistry>(pdb::DB{}, runner_));
  task::RunResult failed = run(kProcessWBCTaskType, processing);
  EXPECT_TRUE(failed.Err);
  EXPECT_EQ(followUp<ProcessWriteBackCacheObjectTask>(failed).RetryCounter, 1);
  expectDueIn(failed, 60s);
  objectregistry::DefaultRegistry.store(reg_);

  {
    std::lock_guard lock(facade_->mu);
    // An error other than ErrVirtualBucketNotFound says nothing about whether the bucket exists,
    // so the task has to come back.
    facade_->bucketErr = errors::New("configuration database unreachable");
  }
  task::RunResult unreachable = run(kProcessWBCTaskType, processing);
  EXPECT_EQ(unreachable.Err.Message(), "configuration database unreachable");
  EXPECT_TRUE(unreachable.Task);
  {
    std::lock_guard lock(facade_->mu);
    facade_->bucketErr = {};
    facade_->buckets.erase("photos");
  }
  task::RunResult gone = run(kProcessWBCTaskType, processing);
  // An error with no follow-up: the reason is reported, but the task is not scheduled again.
  EXPECT_FALSE(gone.Task);
  EXPECT_EQ(gone.Err, conf::ErrVirtualBucketNotFound);

  auto j = nlohmann::json::parse(processing.data);
  // A fresh random id that no row has. The bucket is still missing at this point, so the expected
  // ErrSegmentInstanceNotFound also shows that the instance is looked up before the bucket.
  j["SegmentInstanceID"] = UUID::NewRandom().String();
  processing.data = j.dump();
  task::RunResult missing = run(kProcessWBCTaskType, processing);
  EXPECT_FALSE(missing.Task);
  EXPECT_EQ(missing.Err, objectregistry::ErrSegmentInstanceNotFound);
  EXPECT_TRUE(rows(kCopySegmentInstanceTaskName).empty());
}

// Follows the step after a successful copy: the cached instance may go because another one holds
// the data, while the last instance of a segment must never be removed by this task.
TEST_F(TasksTest, TheCachedCopyIsRemovedOnceTheRegionHoldsTheObject) {
  auto local = region("local");
  auto o = put(photos_, "a.bin", std::string(300000, 'z'));
  auto cached = instances(o).at(0);
  ASSERT_EQ(read(cached).value_or(""), std::string(300000, 'z'));
  auto copy = copyTo(local, o, std::string(300000, 'z'));

  DeleteSegmentInstanceTask t;
  t.SegmentInstanceID = cached.ID;
  task::RunResult r = t.Run(ctx_, *runner_);
  EXPECT_FALSE(r.Task);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  auto left = instances(o);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, copy.ID);
  EXPECT_EQ(read(left[0]).value_or(""), std::string(300000, 'z')) << "reads come from the region";
  // The row of the cached instance is gone, so read() falls back on the shards in cached and asks
  // the nodes themselves; its failure shows that the bytes went, not only the row.
  EXPECT_FALSE(read(cached)) << "the cache no longer holds the bytes";

  // The region's copy is now the only one: it stays, and the task waits.
  DeleteSegmentInstanceTask last;
  last.SegmentInstanceID = copy.ID;
  task::RunResult kept = last.Run(ctx_, *runner_);
  // The registry's refusal is treated as a passing state: the task comes back in a minute, since
  // another copy may be recorded by then.
  EXPECT_EQ(kept.Err, objectregistry::ErrSegmentsOnlyInstance);
  EXPECT_EQ(followUp<DeleteSegmentInstanceTask>(kept).RetryCounter, 1);
  EXPECT_EQ(kept.Description, "Delete segment instance " + copy.ID);
  expectDueIn(kept, 60s);
  EXPECT_EQ(instances(o).size(), 1u);

  // An instance that has gone meanwhile ends the task.
  task::RunResult again = t.Run(ctx_, *runner_);
  EXPECT_FALSE(again.Task);
  // A missing instance counts as work done. DeleteSegmentTask differs: for a missing segment it
  // also ends, but with ErrSegmentNotFound.
  EXPECT_FALSE(again.Err);
}

// DeleteObject itself only leaves a task row. Running that row must remove both instances, the
// cached one and the region's, with their bytes and the segment's own record.
TEST_F(TasksTest, DeletingAnObjectRemovesItsSegmentEverywhere) {
  auto local = region("local");
  auto o = put(photos_, "gone.txt", "bytes");
  auto cached = instances(o).at(0);
  auto copy = copyTo(local, o, "bytes");
  ASSERT_TRUE(writes()->DeleteObject(ctx_, photos_, "gone.txt", {}));
  auto deletions = rows(kDeleteSegmentTaskName);
  // One row for the segment, although it has two instances; the task finds the instances when it
  // runs.
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].description, "Deleting segment - " + SegmentOf(o));

  task::RunResult r = run(kDeleteSegmentTaskType, deletions[0]);
  EXPECT_FALSE(r.Task);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(reg_->SegmentByID(ctx_, SegmentOf(o)).error(), objectregistry::ErrSegmentNotFound);
  EXPECT_FALSE(read(cached));
  EXPECT_FALSE(read(copy));
  // The filesystem backend keeps an object at root/bucket/key, so the file can be checked without
  // going through any router.
  std::filesystem::path stored = routes_.root_ / copy.Shards.at(0).BackendBucket / copy.Shards.at(0).BackendKey;
  EXPECT_FALSE(std::filesystem::exists(stored)) << stored;

  // The same row run again, as after a repeated delivery: the segment is gone, and the task must
  // end instead of retrying for ever.
  task::RunResult stray = run(kDeleteSegmentTaskType, deletions[0]);
  EXPECT_FALSE(stray.Task);
  EXPECT_EQ(stray.Err, objectregistry::ErrSegmentNotFound);
}

// A copy that was under way when its version was replaced records its
// region copy after the segment's deletion loaded the instances: the
// deletion takes that copy too, in the same run, instead of a minute later.
TEST_F(TasksTest, ACopyRecordedWhileItsSegmentIsDeletedGoesInTheSameRun) {
  auto local = region("local");
  auto o = put(photos_, "raced.bin", "bytes");
  auto cached = instances(o).at(0);
  auto copy = copyTo(local, o, "bytes");
  // The copy's rows wait aside and are recorded the moment the cached
  // instance's row goes, as a copy finishing then would record them.
  for (const char* sql : {
           "CREATE TABLE held_instances AS SELECT * FROM segment_instances WHERE id = $1",
           "CREATE TABLE held_shards AS SELECT * FROM segment_shards WHERE segment_instance_id = $1",
           "DELETE FROM segment_shards WHERE segment_instance_id = $1",
           "DELETE FROM segment_instances WHERE id = $1",
       }) {
    // The statements run in this order so that the rows are saved before they are deleted, and the
    // shards, which refer to the instance by id, go before it. Afterwards the copy's bytes lie in
    // the region with no row naming them.
    auto done = db_.Exec(ctx_, sql, *UUID::Parse(copy.ID));
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }
  // The trigger fires once the cached instance's row has been deleted and puts the saved rows
  // back, the instance before its shards. Since the deletion task has loaded the segment's
  // instances by then, it sees the copy only if it looks again. An AFTER trigger's return value is
  // ignored, hence RETURN NULL.
  for (const std::string& sql : {
           std::string("CREATE FUNCTION record_held() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "INSERT INTO segment_instances SELECT * FROM held_instances; "
                       "INSERT INTO segment_shards SELECT * FROM held_shards; "
                       "DELETE FROM held_instances; DELETE FROM held_shards; RETURN NULL; END $$"),
           "CREATE TRIGGER record_held AFTER DELETE ON segment_instances FOR EACH ROW WHEN (OLD.id = '" + cached.ID +
               "') EXECUTE FUNCTION record_held()",
       }) {
    // The cached instance's id is written into the statement because PostgreSQL takes no bind
    // parameters in CREATE TRIGGER.
    auto done = db_.Exec(ctx_, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }
  ASSERT_TRUE(writes()->DeleteObject(ctx_, photos_, "raced.bin", {}));
  task::RunResult r = run(kDeleteSegmentTaskType, rows(kDeleteSegmentTaskName).at(0));
  EXPECT_FALSE(r.Task) << r.Err.Message();
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(reg_->SegmentByID(ctx_, SegmentOf(o)).error(), objectregistry::ErrSegmentNotFound);
  // The copy had no row when the run began, so its bytes can only have gone because the run
  // noticed the new instance and removed it as well.
  EXPECT_FALSE(read(copy));
  std::filesystem::path stored = routes_.root_ / copy.Shards.at(0).BackendBucket / copy.Shards.at(0).BackendKey;
  EXPECT_FALSE(std::filesystem::exists(stored)) << stored;
}

// A removal that a cache node did not confirm is retried: the instance row
// stays until every node has removed its shard.
TEST_F(TasksTest, AnInstanceStaysUntilEveryCacheNodeHasRemovedItsShard) {
  auto o = put(photos_, "gone-later.txt", "bytes");
  // The shard's backend key is the id under which each node stores its part, so one key serves to
  // look into the stores of all nodes.
  const UUID key = *UUID::Parse(instances(o).at(0).Shards.at(0).BackendKey);
  ASSERT_TRUE(writes()->DeleteObject(ctx_, photos_, "gone-later.txt", {}));
  auto deletion = rows(kDeleteSegmentTaskName).at(0);

  // Taken down after the PUT, so that node 2 holds a shard but cannot confirm its removal.
  cluster_.node(2).SetFaults({.down = true});
  task::RunResult r = run(kDeleteSegmentTaskType, deletion);
  EXPECT_TRUE(errors::Is(r.Err, tarnel::cache::ErrPartialRemove)) << r.Err.Message();
  const auto& retry = followUp<DeleteSegmentTask>(r);
  EXPECT_EQ(retry.RetryCounter, 1);
  // The instance row is the record of the key. If it went now, no later attempt would know what to
  // remove from node 2.
  EXPECT_EQ(instances(o).size(), 1u) << "the instance went while a node still held its shard";
  EXPECT_TRUE(cluster_.node(2).store().Get(key));

  cluster_.node(2).SetFaults({});
  // followUp returns a const reference, while Run is not const. The task held by r is not itself a
  // const object, so the cast is allowed.
  task::RunResult done = const_cast<DeleteSegmentTask&>(retry).Run(ctx_, *runner_);
  EXPECT_FALSE(done.Task);
  EXPECT_FALSE(done.Err) << done.Err.Message();
  EXPECT_EQ(reg_->SegmentByID(ctx_, SegmentOf(o)).error(), objectregistry::ErrSegmentNotFound);
  for (size_t i = 0; i < cluster_.nodes->size(); ++i) EXPECT_FALSE(cluster_.node(i).store().Get(key)) << i;
}

// A node that misses a removal for a moment (a busy disk) is asked again
// within the run, so the deletion does not wait out its retry delay.
TEST_F(TasksTest, ARemovalANodeMissedIsAskedAgainWithinTheRun) {
  auto o = put(photos_, "gone-soon.txt", "bytes");
  const UUID key = *UUID::Parse(instances(o).at(0).Shards.at(0).BackendKey);
  ASSERT_TRUE(writes()->DeleteObject(ctx_, photos_, "gone-soon.txt", {}));
  auto deletion = rows(kDeleteSegmentTaskName).at(0);

  // The node misses one call and answers from then on, unlike .down, which lasts until the faults
  // are reset. The run must therefore ask again by itself for the removal to succeed.
  cluster_.node(2).SetFaults({.downCalls = 1});
  task::RunResult r = run(kDeleteSegmentTaskType, deletion);
  EXPECT_FALSE(r.Task) << "a retry was scheduled";
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(reg_->SegmentByID(ctx_, SegmentOf(o)).error(), objectregistry::ErrSegmentNotFound);
  for (size_t i = 0; i < cluster_.nodes->size(); ++i) EXPECT_FALSE(cluster_.node(i).store().Get(key)) << i;
}

// A node that stays away does not keep deletions retrying for ever: after
// a few attempts the rows go and the shards the node still holds are the
// sweep's, which removes them once the node is back.
TEST_F(TasksTest, ANodeThatStaysAwayLeavesItsShardsToTheSweep) {
  auto o = put(photos_, "gone-for-good.txt", "bytes");
  const UUID key = *UUID::Parse(instances(o).at(0).Shards.at(0).BackendKey);
  ASSERT_TRUE(writes()->DeleteObject(ctx_, photos_, "gone-for-good.txt", {}));
  auto deletion = rows(kDeleteSegmentTaskName).at(0);

  cluster_.node(2).SetFaults({.down = true});
  task::RunResult r = run(kDeleteSegmentTaskType, deletion);
  // The run above was the first attempt. Each pass of the loop adds one, so at the end attempts
  // counts the runs including the one that gave up on the node.
  int64_t attempts = 1;
  while (r.Task) {
    EXPECT_TRUE(errors::Is(r.Err, tarnel::cache::ErrPartialRemove)) << r.Err.Message();
    EXPECT_EQ(instances(o).size(), 1u) << "attempt " << attempts;
    // A bound for the test itself: a task that never gives up would otherwise keep the loop going
    // for ever.
    ASSERT_LT(attempts, 10) << "the deletion retries without end";
    // Copied, not referenced: the next line assigns r and so releases the task that followUp
    // points into.
    DeleteSegmentTask retry = followUp<DeleteSegmentTask>(r);
    r = retry.Run(ctx_, *runner_);
    ++attempts;
  }
  // The last attempt ends without an error although node 2 is still down. It drops the rows, and
  // from then on nothing in the registry names the shard.
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(attempts, kCacheRemovalAttempts);
  EXPECT_EQ(reg_->SegmentByID(ctx_, SegmentOf(o)).error(), objectregistry::ErrSegmentNotFound);
  EXPECT_FALSE(cluster_.node(0).store().Get(key)) << "the nodes that answered removed their shards";
  ASSERT_TRUE(cluster_.node(2).store().Get(key));

  cluster_.node(2).SetFaults({});
  SweepCacheTask sweep;
  // The sweep needs two passes. The first finds the unnamed key and notes it as a candidate with
  // the time it was first seen; before the second, that time is moved back two hours, past the
  // grace period, so the key is removed without waiting.
  for (auto aged : {0h, 2h}) {
    for (auto& c : sweep.State.Candidates) c.FirstSeen -= aged;
    task::RunResult pass = sweep.Run(ctx_, *runner_);
    ASSERT_FALSE(pass.Err) << pass.Err.Message();
    // The candidates travel in the follow-up task, so each pass has to start from the one before;
    // a fresh SweepCacheTask would begin the grace period anew.
    sweep = followUp<SweepCacheTask>(pass);
  }
  EXPECT_FALSE(cluster_.node(2).store().Get(key)) << "the sweep left the shard of the node that was away";
}

// The sweep over the real registry keeps every key a record names (objects,
// parts of open uploads, completed uploads) and removes, once they have gone
// unnamed for the grace period, the keys nothing names.
TEST_F(TasksTest, TheCacheSweepRemovesOnlyWhatNoRecordNames) {
  // The union of the keys on all nodes. A key still held by a single node is in it, which is what
  // the leak checks below rely on.
  auto listed = [&] {
    std::set<UUID> keys;
    auto answers = cluster_.client->List(ctx_);
    EXPECT_FALSE(answers.Err) << answers.Err.Message();
    for (const auto& slot : answers.Slots) {
      for (const UUID& k : slot.value_or(std::vector<UUID>{})) keys.insert(k);
    }
    return keys;
  };
  SweepCacheTask sweep;
  // Moves the candidates' first-seen times back by aged, runs one pass and keeps its follow-up for
  // the next. An argument of 0 hours therefore means a pass immediately after the previous one.
  auto pass = [&](std::chrono::hours aged) {
    for (auto& c : sweep.State.Candidates) c.FirstSeen -= aged;
    task::RunResult r = sweep.Run(ctx_, *runner_);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Description, kSweepCacheDescription);
    sweep = followUp<SweepCacheTask>(r);
  };

  // A deployment where nothing leaks.
  auto kept = put(photos_, "kept.txt", "kept");
  auto w = writes();
  const cmd::ObjectOptions partOpts{.Rollbacks = std::make_shared<cmd::Rollbacker>()};
  auto open = w->NewMultipartUpload(ctx_, photos_, "open.bin", {});
  ASSERT_TRUE(open) << open.error().Message();
  Upload part("an uploaded part");
  ASSERT_TRUE(w->PutObjectPart(ctx_, photos_, "open.bin", *open, 1, *part, partOpts));
  auto completed = w->NewMultipartUpload(ctx_, photos_, "done.bin", {});
  ASSERT_TRUE(completed) << completed.error().Message();
  Upload only("the only part");
  auto onlyPart = w->PutObjectPart(ctx_, photos_, "done.bin", *completed, 1, *only, partOpts);
  ASSERT_TRUE(onlyPart) << onlyPart.error().Message();
  ASSERT_TRUE(w->CompleteMultipartUpload(ctx_, photos_, "done.bin", *completed,
                                         {{.PartNumber = 1, .ETag = onlyPart->ETag}}, {}));
  put(photos_, "deleted.txt", "deleted");
  ASSERT_TRUE(w->DeleteObject(ctx_, photos_, "deleted.txt", {}));
  ASSERT_FALSE(run(kDeleteSegmentTaskType, rows(kDeleteSegmentTaskName).at(0)).Err);
  const std::set<UUID> clean = listed();
  // Three keys are left: the object kept.txt, the part of the open upload and the one part of
  // done.bin. The shards of deleted.txt went with the deletion task that was just run.
  ASSERT_EQ(clean.size(), 3u);
  pass(std::chrono::hours(0));
  EXPECT_TRUE(sweep.State.Candidates.empty());
  // Two hours on there is still nothing to age, since the first pass found no candidate; all three
  // keys have to stay.
  pass(std::chrono::hours(2));
  EXPECT_EQ(listed(), clean);

  // What leaks: a server that died between its cache write and its registry
  // commit, and a replaced part whose removal a node that was down missed.
  const UUID crashed = tarnel::cache::testing::MustWrite(cluster_, "written, never recorded");
  auto before = reg_->GetVirtualMultipartUploadInfo(ctx_, photos_, "open.bin", *open);
  ASSERT_TRUE(before) << before.error().Message();
  // For a part of an open upload, the upstream ETag recorded in the registry is the cache key of
  // its bytes. It is read now because uploading the part again replaces the record.
  const UUID replaced = *UUID::Parse(before->UploadedParts.at(0).UpstreamETag);
  cluster_.node(2).SetFaults({.down = true});
  Upload again("the part uploaded again");
  ASSERT_TRUE(writes()->PutObjectPart(ctx_, photos_, "open.bin", *open, 1, *again, partOpts));
  cluster_.node(2).SetFaults({});
  ASSERT_TRUE(cluster_.node(2).store().Get(replaced)) << "the replaced part left even the node that was down";
  // Five keys at this point: kept.txt, the part of done.bin, the new part of open.bin, the crashed
  // write and the replaced part, which only the node that was down has to hold. Removing the last
  // two leaves three.
  const std::set<UUID> leaked = listed();
  ASSERT_TRUE(leaked.contains(crashed) && leaked.contains(replaced));

  pass(std::chrono::hours(0));
  EXPECT_EQ(listed(), leaked) << "nothing goes before the grace period";
  pass(std::chrono::hours(2));
  std::set<UUID> left = listed();
  EXPECT_FALSE(left.contains(crashed));
  EXPECT_FALSE(left.contains(replaced));
  EXPECT_EQ(left.size(), leaked.size() - 2);
  EXPECT_TRUE(sweep.State.Candidates.empty());
  EXPECT_EQ(read(instances(kept).at(0)).value_or("<error>"), "kept");
  std::vector<std::string> texts;
  for (const UUID& k : left) texts.push_back(k.String());
  // Asks the registry which of the remaining keys its records name. Equal counts mean that each
  // key still in the cache has a record.
  auto named = objectregistry::NamedStoredKeys(ctx_, *reg_, texts);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->Named.size(), left.size()) << "a recorded key was removed, or an unrecorded one kept";
}

TEST_F(TasksTest, AFailingRegionIsRetriedUntilItIsBack) {
  auto away = region("away", /*known=*/false);
  auto o = put(photos_, "k", "data");
  auto cached = instances(o).at(0);
  // Stored while the region was reachable.
  {
    std::lock_guard lock(facade_->mu);
    // The region is made known just long enough for copyTo to build its router and store the copy,
    // then forgotten again, so the deletion meets an instance it cannot reach.
    facade_->regions[away.region.Name] = away.region;
  }
  auto copy = copyTo(away, o, "data");
  {
    std::lock_guard lock(facade_->mu);
    facade_->regions.erase(away.region.Name);
  }
  ASSERT_TRUE(writes()->DeleteObject(ctx_, photos_, "k", {}));
  auto deletion = rows(kDeleteSegmentTaskName).at(0);

  // Not a segment to give up on: a database failure is retried too.
  objectregistry::DefaultRegistry.store(std::make_shared<objectregistry::PgRegistry>(pdb::DB{}, runner_));
  task::RunResult dbDown = run(kDeleteSegmentTaskType, deletion);
  EXPECT_TRUE(dbDown.Err);
  EXPECT_TRUE(dbDown.Task);
  objectregistry::DefaultRegistry.store(reg_);

  task::RunResult r = run(kDeleteSegmentTaskType, deletion);
  // A region missing from the configuration is not taken as proof that its data is gone: the run
  // reports the error and comes back a minute later.
  EXPECT_EQ(r.Err, conf::ErrVirtualRegionNotFound);
  const auto& retry = followUp<DeleteSegmentTask>(r);
  EXPECT_EQ(retry.RetryCounter, 1);
  EXPECT_EQ(r.Description, "Deleting segment " + SegmentOf(o));
  expectDueIn(r, 60s);
  auto left = instances(o);
  // The run failed as a whole, yet what it could remove is gone. The retry then has only the
  // region's copy left to deal with.
  ASSERT_EQ(left.size(), 1u) << "the reachable instance is gone already";
  EXPECT_EQ(left[0].ID, copy.ID);

  {
    std::lock_guard lock(facade_->mu);
    facade_->regions[away.region.Name] = away.region;
  }
  task::RunResult done = const_cast<DeleteSegmentTask&>(retry).Run(ctx_, *runner_);
  EXPECT_FALSE(done.Task);
  EXPECT_FALSE(done.Err) << done.Err.Message();
  EXPECT_EQ(reg_->SegmentByID(ctx_, SegmentOf(o)).error(), objectregistry::ErrSegmentNotFound);
}

TEST_F(TasksTest, ARetiredBucketWithOpenUploadsIsDeletedOnceItsDataIsGone) {
  auto vb = bucket("retiring");
  // Once retired, the bucket can no longer be found by name through the facade. The task carries
  // its id for that reason.
  vb.State = "retired";
  setBucket(vb);
  constexpr int kUploads = 2500;
  std::vector<std::jthread> workers;
  std::atomic<int> made{0};
  for (int w = 0; w < 10; ++w) {
    workers.emplace_back([&, w] {
      // Worker w takes the numbers w, w + 10, w + 20 and so on: worker 3 makes upload-3,
      // upload-13, up to upload-2493. Each of the 2500 numbers is used once, 250 per worker.
      for (int i = w; i < kUploads; i += 10) {
        auto id = writes()->NewMultipartUpload(ctx_, vb, "upload-" + std::to_string(i), {});
        if (id) ++made;
      }
    });
  }
  // Destroying a jthread joins it, so all the workers have finished before made is compared.
  workers.clear();
  ASSERT_EQ(made.load(), kUploads);
  auto o = put(vb, "still-here", "data");

  DeleteRetiredVirtualBucketTask t;
  t.BucketID = vb.ID.String();
  // The stored object still has its segment, so the bucket must not go yet. The run reports what
  // it waits for and comes back in two minutes.
  task::RunResult pending = t.Run(ctx_, *runner_);
  EXPECT_EQ(pending.Err.Message(), "cleanup tasks still pending for bucket");
  EXPECT_EQ(pending.Description, "Delete retired virtual bucket " + vb.ID.String());
  expectDueIn(pending, 120s);
  auto& retry = const_cast<DeleteRetiredVirtualBucketTask&>(followUp<DeleteRetiredVirtualBucketTask>(pending));
  EXPECT_EQ(retry.RetryCounter, 1);

  // The object's segment goes; the bucket is then emptied and deleted.
  ASSERT_FALSE(reg_->DeleteVirtualObject(ctx_, vb, "still-here", objectregistry::DeleteMethod::DeletePermanent).Err);
  // This runs the segment's deletion, the cleanup the first run was waiting for; the retry can now
  // finish.
  ASSERT_FALSE(run(kDeleteSegmentTaskType, rows(kDeleteSegmentTaskName).at(0)).Task);
  task::RunResult done = retry.Run(ctx_, *runner_);
  EXPECT_FALSE(done.Task);
  EXPECT_FALSE(done.Err) << done.Err.Message();
  auto open = reg_->ListMultipartUploads(ctx_, vb, "", "", "", "", 1000);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->Uploads.empty());
  std::lock_guard lock(facade_->mu);
  // Exactly one request in total, so the pending run did not ask for the bucket's deletion, and
  // the second asked for it once.
  EXPECT_EQ(facade_->removed, std::vector<std::string>{"bucket " + vb.ID.String()});
}

// Neither case can be mended by waiting, so both end without a follow-up. The check on the state
// keeps a task with the id of an active bucket from deleting it.
TEST_F(TasksTest, RetiredBucketTaskEndsForABucketThatIsGoneOrNotRetired) {
  DeleteRetiredVirtualBucketTask active;
  active.BucketID = photos_.ID.String();
  task::RunResult r = active.Run(ctx_, *runner_);
  EXPECT_FALSE(r.Task);
  EXPECT_EQ(r.Err.Message(), "bucket for deletion is not in the retired state");

  DeleteRetiredVirtualBucketTask gone;
  gone.BucketID = UUID::NewRandom().String();
  r = gone.Run(ctx_, *runner_);
  EXPECT_FALSE(r.Task);
  EXPECT_EQ(r.Err, conf::ErrVirtualBucketNotFound);
}

TEST_F(TasksTest, RetiredBackendTask) {
  struct Case {
    std::string name;
    Error err;
    bool wantRetry;
  };
  // ErrBackendNotFound is handed back as the run's error but gives no retry, because a backend
  // that is already gone is the wanted result. Any other failure, such as the database error here,
  // is tried again.
  std::vector<Case> cases = {
      {"removed", {}, false},
      {"already gone", conf::ErrBackendNotFound, false},
      {"secrets storage down", errors::New("database unreachable"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(facade_->mu);
      facade_->backendErr = c.err;
    }
    DeleteRetiredBackendTask t;
    t.BackendID = UUID::NewRandom();
    // Starting at 9, the follow-up carries 10 and is due in 1024 minutes, which is 2 to the power
    // of 10. The high start checks the growing delay far from the first retry.
    t.RetryCounter = 9;
    task::RunResult r = t.Run(ctx_, *runner_);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(r.Task != nullptr, c.wantRetry);
    if (c.wantRetry) {
      EXPECT_EQ(followUp<DeleteRetiredBackendTask>(r).RetryCounter, 10);
      EXPECT_EQ(r.Description, "Delete retired backend " + t.BackendID.String());
      expectDueIn(r, 1024min);
    }
  }
}

TEST_F(TasksTest, UnusedUpstreamBucketsGoOnlyWhereNoDataIsLeft) {
  auto current = region("current");
  auto holding = region("holding");
  auto empty = region("empty");
  // bucket() adds upstream buckets in the two cache regions, and the loop below adds three more.
  // Of the five, only the one in the empty region may go: current is the bucket's own region,
  // holding has a copy of the data, and the cache regions are left alone.
  auto vb = bucket("moved");
  vb.VirtualRegionID = current.region.ID;
  for (const auto* r : {&current.region, &holding.region, &empty.region}) {
    auto ub = std::make_shared<conf::UpstreamBucket>();
    ub->Name = "moved-" + r->Name;
    ub->VirtualRegionID = r->ID;
    ub->VirtualRegion = std::make_shared<conf::VirtualRegion>(*r);
    vb.UpstreamBuckets.push_back(ub);
  }
  // The facade still has the bucket as bucket() stored it; without this the task would not see the
  // region and upstream buckets added here.
  setBucket(vb);
  auto o = put(vb, "k", "data");
  copyTo(holding, o, "data");

  DeleteUnusedUpstreamBucketsTask t;
  t.Bucket = "moved";
  task::RunResult r = t.Run(ctx_, *runner_);
  EXPECT_FALSE(r.Task);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  {
    std::lock_guard lock(facade_->mu);
    // The single entry names the empty region, so nothing was asked for the region the bucket is
    // in, although it holds no data either.
    EXPECT_EQ(facade_->removed, std::vector<std::string>{"upstream moved " + empty.region.ID.String()});
  }

  t.Bucket = "no-such-bucket";
  r = t.Run(ctx_, *runner_);
  EXPECT_FALSE(r.Task);
  EXPECT_EQ(r.Err, conf::ErrVirtualBucketNotFound);
}

// The sync worker resumes after the version it recorded last; a null
// version deleted since (moved, or gone before its refresh) still resumes
// inside its key, so the key's older versions are listed, not skipped.
TEST_F(TasksTest, SyncListingAfterADeletedNullVersionKeepsTheKeysOlderVersions) {
  // Versions are registered directly, with no bytes written, because the listing reads the
  // registry alone.
  conf::VirtualBucket vb = NewBucket("moving", "Suspended");
  setBucket(vb);
  const objectregistry::ObjectInfo older = Register(vb, {.key = "k", .versioned = true});
  Register(vb, {.key = "k"});  // the null version, the newest of k
  const objectregistry::ObjectInfo z = Register(vb, {.key = "z", .versioned = true});
  synceng::Services sync = NewSyncServices(routes_.env_.bridge, ws::ProcessHub());
  auto listed = [&] {
    std::vector<std::string> out;
    // Resumes after k's null version. While its row exists, the page goes on below it. Once it is
    // deleted, ListVersions notices the missing row and lists k again from its newest version,
    // which gives the same two entries: the older version of k, then z.
    auto page = sync.ListVersions(ctx_, "moving", "k", "null", 10);
    EXPECT_TRUE(page) << page.error().Message();
    if (page) {
      for (const auto& v : *page) out.push_back(v.Key + "/" + v.VersionID);
    }
    return out;
  };
  const std::vector<std::string> rest{"k/" + older.VersionID, "z/" + z.VersionID};
  EXPECT_EQ(listed(), rest) << "below the null version";
  ASSERT_FALSE(reg_->DeleteVirtualObjectVersion(ctx_, vb, "k", "null").Err);
  EXPECT_EQ(listed(), rest) << "the null version deleted";
}

// Housekeeping: cache eviction and the lifecycle abort walk, on the
// registry in PostgreSQL and our cache nodes; rows are aged in the database
// and the clocks are the runner's, so no test waits.

// The cluster client with node figures the test sets: real removals, and
// disk answers no local node could give.
class scriptedNodes final : public wbc::EvictionClient {
 public:
  explicit scriptedNodes(std::shared_ptr<tarnel::cache::Client> c) : c_(std::move(c)) {}
  // Counts the calls, so a test can show that the evictor did not ask for disk figures when no
  // space limit was set.
  tarnel::cache::Answers<tarnel::cache::NodeInfo> InfoCluster(const Context&) const override {
    infoCalls++;
    return info;
  }
  // A refused key fails before the real client is called, so its shards stay on the nodes. The
  // call is counted either way.
  Error Remove(const Context& ctx, const UUID& key) const override {
    removeCalls++;
    if (refused.contains(key.String())) return errors::New("node refuses removals");
    return c_->Remove(ctx, key);
  }
  tarnel::cache::Answers<tarnel::cache::NodeInfo> info;
  std::set<std::string> refused;  // backend keys whose removal fails
  // Mutable because the methods that count are const in the interface.
  mutable int infoCalls = 0, removeCalls = 0;

 private:
  std::shared_ptr<tarnel::cache::Client> c_;
};

// Builds an answer in which every node replied, from pairs of total and available bytes. Tests for
// failing nodes blank out slots and set Err afterwards.
tarnel::cache::Answers<tarnel::cache::NodeInfo> nodes(const std::vector<std::pair<uint64_t, uint64_t>>& totalAvail) {
  tarnel::cache::Answers<tarnel::cache::NodeInfo> a;
  for (auto [t, v] : totalAvail) a.Slots.push_back(tarnel::cache::NodeInfo{.SpaceTotal = t, .SpaceAvail = v});
  return a;
}

// Adds what the periodic tasks need: a lifecycle store, a clock and a logger the test can inspect,
// and a cache client with scripted disk figures. Many rows are made with single SQL statements,
// since the batches under test run to thousands of entries.
class HousekeepingTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lifecycle_ = lifecycle::NewPostgresStore(db_);
    // Replaces the services set by the base SetUp, so bridge and routing are passed again along
    // with the store.
    SetServices({.bridge = routes_.env_.bridge, .routing = routing_, .lifecycle = lifecycle_});
    scripted_ = std::make_shared<scriptedNodes>(cluster_.client);
  }

  // n read-cache copies of n segments of photos_, created base + i ms, each
  // with one shard of size bytes under key keys[i] (a random key when
  // keys is short). With alone, the copy is its segment's only instance.
  std::vector<std::string> cached(int n, TimePoint base, int64_t size, bool alone = false,
                                  const std::vector<UUID>& keys = {}) {
    // All ids are md5 values of this random tag, a letter for the kind of row and the number g, so
    // each statement can work out the ids the others used without reading them back. A new tag per
    // call keeps several calls in one test apart.
    const std::string tag = UUID::NewRandom().String();
    const std::string config = objectregistry::SegmentConfigJSON({});
    std::vector<std::string> keyTexts;
    for (int i = 0; i < n; ++i) keyTexts.push_back(i < static_cast<int>(keys.size()) ? keys[i].String() : "");
    auto check = [](const Result<int64_t>& r) { EXPECT_TRUE(r) << r.error().Message(); };
    check(db_.Exec(ctx_,
                   "INSERT INTO segments (id, virtual_bucket_id, size, tombstone) "
                   "SELECT md5($1 || g)::uuid, $2, $3, false FROM generate_series(1, $4) g",
                   tag, photos_.ID, size, int64_t{n}));
    // The second instance, in the write-back region, allows the read-cache copy to be deleted.
    // Without it the copy is the segment's last instance, which the registry refuses to remove.
    if (!alone) {
      check(db_.Exec(ctx_,
                     "INSERT INTO segment_instances (id, segment_id, virtual_region_id, config, tombstone, created_at) "
                     "SELECT md5($1 || 'w' || g)::uuid, md5($1 || g)::uuid, $2, $3::jsonb, false, now() "
                     "FROM generate_series(1, $4) g",
                     tag, objectregistry::testing::kWBCRegion, config, int64_t{n}));
    }
    check(db_.Exec(ctx_,
                   "INSERT INTO segment_instances (id, segment_id, virtual_region_id, config, tombstone, created_at) "
                   "SELECT md5($1 || 'r' || g)::uuid, md5($1 || g)::uuid, $2, $3::jsonb, false, "
                   "$4::timestamp + g * interval '1 millisecond' FROM generate_series(1, $5) g",
                   tag, objectregistry::testing::kRCRegion, config, base, int64_t{n}));
    // One shard for each copy. size is just a figure in the row and need not match bytes on any
    // node; the space purge adds up these figures.
    check(db_.Exec(ctx_,
                   "INSERT INTO segment_shards (id, segment_instance_id, upstream_region_id, shard_idx, size, "
                   "backend_bucket, backend_key) SELECT md5($1 || 's' || g)::uuid, md5($1 || 'r' || g)::uuid, $2, 0, "
                   "$3, 'rc', COALESCE(NULLIF(($4::text[])[g], ''), md5($1 || 'k' || g)::uuid::text) "
                   "FROM generate_series(1, $5) g",
                   tag, objectregistry::testing::kWBCUpstream, size, keyTexts, int64_t{n}));
    // Returned in order of age, so index 0 is the copy the evictor has to take first.
    auto ids = db_.Query(ctx_,
                         "SELECT id::text FROM segment_instances WHERE id = ANY(SELECT md5($1 || 'r' || g)::uuid "
                         "FROM generate_series(1, $2) g) ORDER BY created_at, id",
                         tag, int64_t{n});
    EXPECT_TRUE(ids);
    std::vector<std::string> out;
    if (ids) {
      for (const auto& r : *ids) out.push_back(r.Get<std::string>(0).value_or(""));
    }
    return out;
  }
  int64_t cachedLeft() {
    auto r = db_.QueryRow(ctx_, "SELECT count(*) FROM segment_instances WHERE virtual_region_id = $1",
                          objectregistry::testing::kRCRegion);
    // A failed query gives -1 rather than 0, so it cannot pass for an empty cache.
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }
  bool present(const std::string& instanceID) {
    auto r = db_.QueryRow(ctx_, "SELECT count(*) FROM segment_instances WHERE id = $1::uuid", instanceID);
    return r && r->Get<int64_t>(0).value_or(0) == 1;
  }
  // One evictor run at the clock's now with settings s.
  Error evict(wbc::EvictionSettings s, int limit = 1000) {
    // A new evictor for each call, so deleted_ holds the figure of this run alone. The log, by
    // contrast, gathers over the whole test.
    wbc::CacheEvictor e(
        *reg_, scripted_, objectregistry::testing::kRCRegion, [s](const Context&) { return s; }, log_,
        [this] { return clock_->Now(); });
    Error err = e.Run(ctx_, limit);
    deleted_ = e.Total().deleted;
    return err;
  }
  // The entries of the "purged cache entries" lines, in order.
  std::vector<int64_t> batches() {
    std::vector<int64_t> out;
    for (const auto& e : log_->Entries()) {
      if (e.Message != "purged cache entries") continue;
      for (const LogField& f : e.Fields) {
        if (f.Key == "entries") out.push_back(std::get<int64_t>(f.Val));
      }
    }
    return out;
  }
  // Counts log entries with exactly this message since the test began, so later checks have to
  // include earlier runs. The name does not get in the way of errors::New, because a name before
  // :: is looked up among namespaces and types only.
  int errors(std::string_view message) {
    int n = 0;
    for (const auto& e : log_->Entries()) n += e.Message == message ? 1 : 0;
    return n;
  }

  // Upload rows of vb initiated at the given times, with keys prefix + i,
  // oldest first; one of them (failAt, when set) has a part whose removal
  // cannot be asked for, so its abort fails.
  void uploads(const conf::VirtualBucket& vb, const std::string& prefix, int n, TimePoint initiated, int failAt = -1) {
    // Numbers start at 1: the first key of prefix "stale" is stale1. The upload id begins with the
    // bucket's name, so buckets that use the same prefix get different ids. The offset of one
    // millisecond per row fixes the order of age.
    auto r = db_.Exec(ctx_,
                      "INSERT INTO multipart_uploads (virtual_bucket_id, key, upload_id, initiated, initiator_id, "
                      "owner_id, storage_class, upstream_id) SELECT $1, $2 || g, $5 || $2 || 'u' || g, "
                      "$3::timestamp + g * interval '1 millisecond', '', '', 'STANDARD', 'up' || g "
                      "FROM generate_series(1, $4) g",
                      vb.ID, prefix, initiated, int64_t{n}, vb.Name);
    ASSERT_TRUE(r) << r.error().Message();
    if (failAt < 0) return;
    // Key and upload id have to match the row made above: for bucket "failing", prefix "stale" and
    // failAt 10 they are "stale10" and "failingstaleu10". The upstream ETag is not a UUID and so
    // cannot be a cache key.
    auto p = db_.Exec(ctx_,
                      "INSERT INTO multipart_upload_parts (virtual_bucket_id, key, upload_id, part_number, mod_time, "
                      "size, upstream_size, etag, upstream_etag) VALUES ($1, $2, $3, 1, now(), 1, 1, 'e', "
                      "'not-a-cache-key')",
                      vb.ID, prefix + std::to_string(failAt), vb.Name + prefix + "u" + std::to_string(failAt));
    ASSERT_TRUE(p) << p.error().Message();
  }
  int64_t uploadsLeft(const conf::VirtualBucket& vb) {
    auto r = db_.QueryRow(ctx_, "SELECT count(*) FROM multipart_uploads WHERE virtual_bucket_id = $1", vb.ID);
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }
  void rules(const conf::VirtualBucket& vb, const std::string& body) {
    // Goes through the real parser, so the rules reach the store in the form a client's document
    // would take.
    auto c = lifecycle::ParseConfig("<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                                    body + "</LifecycleConfiguration>");
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_FALSE(lifecycle_->SetBucketLifecycleConfiguration(ctx_, vb.ID, *c));
  }
  // The days are passed as text, which lets a test write numbers far beyond any sensible age into
  // the document.
  static std::string abortRule(const std::string& days, const std::string& status = "Enabled") {
    return "<Rule><Status>" + status + "</Status><AbortIncompleteMultipartUpload><DaysAfterInitiation>" + days +
           "</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule>";
  }
  // A runner on the fake clock, never started: the tasks run by hand.
  task::Runner& clockedRunner(const Context* parent = nullptr) {
    // Kept in clocked_, which each call replaces; a reference from an earlier call must not be
    // used after the next one. parent, when given, becomes the runner's context, and cancelling it
    // is how a test stops the runner.
    auto made = task::NewPostgresRunner(
        parent ? *parent : ctx_, types_, db_, "clocked", [l = log_] { return std::static_pointer_cast<Logger>(l); },
        clock_);
    EXPECT_TRUE(made) << made.error().Message();
    clocked_ = made->Runner;
    return *clocked_;
  }
  // The abort walk, run as its runner would run it.
  task::RunResult abortWalk() { return AbortIncompleteMultipartUploadsTask().Run(ctx_, clockedRunner()); }

  std::shared_ptr<lifecycle::Store> lifecycle_;
  std::shared_ptr<scriptedNodes> scripted_;
  std::shared_ptr<pdb::testing::RecordingLogger> log_ = std::make_shared<pdb::testing::RecordingLogger>();
  // Cut to whole microseconds, the precision of a PostgreSQL timestamp, so that a time read back
  // from the database can be compared for equality.
  std::shared_ptr<task::testing::FakeClock> clock_ = std::make_shared<task::testing::FakeClock>(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  std::shared_ptr<task::Runner> clocked_;
  int64_t deleted_ = 0;
};

// The figure for a node is its used space less maxUse percent of its total. With 150,000 of
// 1,000,000 bytes available, 850,000 are used and 80 percent allows 800,000, so 50,000 have to go.
// With two nodes over by 10,000 and 30,000 the result is 30,000, as a removal frees space on the
// nodes together.
TEST(BytesToFree, TheLargestExcessOfTheNodesThatAnswered) {
  auto failed = nodes({{1'000'000, 0}, {1'000'000, 0}});
  failed.Slots = {std::nullopt, std::nullopt};
  // One error per node. With no figures at all the call has to fail, and the cases expect the
  // error of the last node.
  failed.Err = tarnel::cache::NodesError{{errors::New("node 0 down"), errors::New("node 1 down")}};
  auto oneFailed = nodes({{1'000'000, 0}, {1'000'000, 150'000}});
  // Node 0 has no figures but an error, node 1 the reverse. The partial failure must not stop the
  // purge: node 1 alone gives 50,000.
  oneFailed.Slots[0] = std::nullopt;
  oneFailed.Err = tarnel::cache::NodesError{{errors::New("node 0 down"), Error()}};
  auto whole = nodes({{1'000'000, 0}});
  // Not a per-node error, so it cannot be put down to single nodes: the call fails although a slot
  // holds figures.
  whole.Err = errors::New("cluster unreachable");
  struct Case {
    std::string name;
    tarnel::cache::Answers<tarnel::cache::NodeInfo> info;
    int64_t maxUse;
    uint64_t want;
    std::string err;
  } cases[] = {
      {"the worked node", nodes({{1'000'000, 150'000}}), 80, 50'000, ""},
      {"the largest, not the sum", nodes({{1'000'000, 190'000}, {1'000'000, 170'000}}), 80, 30'000, ""},
      {"within bounds", nodes({{1'000'000, 500'000}}), 80, 0, ""},
      {"MaxUse 100", nodes({{1'000'000, 0}}), 100, 0, ""},
      {"more available than total", nodes({{1'000'000, 2'000'000}}), 1, 0, ""},
      {"no overflow near 2^64", nodes({{UINT64_MAX, 0}}), 100, 0, ""},
      {"a failed node left out", oneFailed, 80, 50'000, ""},
      {"every node failed", failed, 80, 0, "node 1 down"},
      {"a failure without per-node errors", whole, 80, 0, "cluster unreachable"},
      {"no nodes", nodes({}), 80, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = wbc::BytesToFree(c.info, c.maxUse);
    if (!c.err.empty()) {
      EXPECT_FALSE(got) << c.name;
      if (!got) {
        EXPECT_EQ(got.error().Message(), c.err) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EvictionCutoffs, NeverWrapIntoTheFuture) {
  const TimePoint now = std::chrono::system_clock::now();
  EXPECT_EQ(wbc::DaysBefore(now, 7), now - std::chrono::hours(7 * 24));
  // Subtracting any of these from the present would pass the earliest time point, so there is no
  // cut-off. A wrapped result could lie in the future and make everything look old enough to
  // delete.
  for (int64_t days : {int64_t{1} << 62, INT64_MAX, int64_t{200'000}}) {
    EXPECT_FALSE(wbc::DaysBefore(now, days)) << days;
    EXPECT_FALSE(AbortCutoff(now, days)) << days;
  }
  // Past the days one nanosecond duration holds (about 106,751) but after
  // the earliest time point: the real cut-off, not one wrapped into the
  // future.
  static_assert(wbc::DaysSinceEarliest(TimePoint{}) == 106'751);
  static_assert(wbc::DaysSinceEarliest(TimePoint::min()) == 0);
  // The whole range holds about twice the days that one signed nanosecond duration can, so latest
  // minus earliest cannot be computed in one step without overflow.
  static_assert(wbc::DaysSinceEarliest(TimePoint::max()) == 213'503);
  // Evaluated by the compiler, which refuses any overflow on the way.
  constexpr TimePoint y2026 = TimePoint{} + std::chrono::days(20'800);
  static_assert(*wbc::DaysBefore(y2026, 7) == y2026 - std::chrono::days(7));
  // Going back 110,000 days from day 20,800 is possible because 106,751 + 20,800 = 127,551 days
  // lie before it. It is added back in two halves, since 110,000 days do not fit into one
  // nanosecond duration.
  static_assert(*wbc::DaysBefore(y2026, 110'000) + std::chrono::days(55'000) + std::chrono::days(55'000) == y2026);
  static_assert(!wbc::DaysBefore(y2026, 200'000));
  // The first count too large for a single duration, one well beyond it, and the largest that
  // still has a time point to land on.
  for (int64_t days : {int64_t{106'752}, int64_t{110'000}, wbc::DaysSinceEarliest(now)}) {
    auto back = wbc::DaysBefore(now, days);
    ASSERT_TRUE(back) << days;
    // Added back in two parts for the same reason; days - days / 2 keeps the sum right for an odd
    // count.
    EXPECT_EQ(*back + std::chrono::days(days / 2) + std::chrono::days(days - days / 2), now) << days;
    auto cutoff = AbortCutoff(now, days - 1);
    ASSERT_TRUE(cutoff) << days;
    EXPECT_LT(*cutoff, now - std::chrono::days(days / 2)) << days;
  }
  // One day past the largest count: the limit is exact, with no cut-off beyond it.
  EXPECT_FALSE(wbc::DaysBefore(now, wbc::DaysSinceEarliest(now) + 1));
  auto one = AbortCutoff(now, 0);  // below 1 counts as 1
  ASSERT_TRUE(one);
  // The two bounds hold the result to one day, with two hours to spare on either side of 24.
  EXPECT_LT(*one, now - std::chrono::hours(22));
  EXPECT_GT(*one, now - std::chrono::hours(26));
}

// With the default limit of 1000, 2500 expired copies make batches of 1000, 1000 and 500. The last
// one is short, which tells the evictor that nothing is left and ends the loop.
TEST_F(HousekeepingTest, AgePurgeRunsBatchesOfTheLimitUntilOneComesBackShort) {
  const TimePoint now = clock_->Now();
  cached(2500, now - 10 * 24h, 100);
  // One day old against an expiry of seven, so these have to survive every run in this test.
  const auto young = cached(10, now - 24h, 100);
  ASSERT_FALSE(evict({.Expiry = 7}));
  EXPECT_EQ(batches(), (std::vector<int64_t>{1000, 1000, 500}));
  EXPECT_EQ(deleted_, 2500);
  EXPECT_EQ(cachedLeft(), 10);
  for (const std::string& id : young) EXPECT_TRUE(present(id));
  EXPECT_EQ(scripted_->infoCalls, 0) << "no space purge without MaxUse";
  // An expiry beyond what the clock can subtract purges nothing.
  ASSERT_FALSE(evict({.Expiry = int64_t{1} << 62}));
  ASSERT_FALSE(evict({.Expiry = INT64_MAX}));
  EXPECT_EQ(cachedLeft(), 10);
  // Nothing set: nothing read beyond the settings.
  const int removals = scripted_->removeCalls;
  ASSERT_FALSE(evict({}));
  EXPECT_EQ(scripted_->removeCalls, removals);
  EXPECT_EQ(scripted_->infoCalls, 0);
}

TEST_F(HousekeepingTest, UndeletableOldestInstancesDoNotHideTheOnesBehindThem) {
  const TimePoint now = clock_->Now();
  // As many as one batch holds. An evictor that simply took the oldest 1000 again after failing on
  // them would never reach the copies behind them.
  const auto alone = cached(1000, now - 30 * 24h, 100, true);  // only live copies
  const auto refused = cached(3, now - 20 * 24h, 100);         // a node refuses these
  const auto deletable = cached(500, now - 10 * 24h, 100);
  for (const std::string& id : refused) {
    auto i = reg_->SegmentInstanceByID(ctx_, id);
    ASSERT_TRUE(i);
    // The scripted client refuses by backend key, so the key is taken from the shard of each
    // instance.
    scripted_->refused.insert(i->Shards.at(0).BackendKey);
  }
  ASSERT_FALSE(evict({.Expiry = 7}));
  EXPECT_EQ(deleted_, 500);
  for (const std::string& id : deletable) EXPECT_FALSE(present(id));
  for (const std::string& id : alone) EXPECT_TRUE(present(id));
  for (const std::string& id : refused) EXPECT_TRUE(present(id));
  // 1000 last instances and 3 refused ones: each failure is logged once, so none of them was tried
  // twice in the run.
  EXPECT_EQ(errors("failed to purge cache instance"), 1003);
}

TEST_F(HousekeepingTest, SpacePurgeFreesTheFullestNodesExcessOldestFirstAndRemovesTheShards) {
  const TimePoint now = clock_->Now();
  std::vector<UUID> keys;
  // Real entries on the nodes, so the test can see the shards disappear. The rows below claim
  // 20,000 bytes for each although only 1000 were written, because the purge goes by the
  // registry's sizes.
  for (int i = 0; i < 4; ++i) keys.push_back(tarnel::cache::testing::MustWrite(cluster_, std::string(1000, 'a' + i)));
  const auto old = cached(4, now - 1h, 20'000, false, keys);
  const auto recent = cached(5, now - 4min, 20'000);  // younger than 5 minutes
  scripted_->info = nodes({{1'000'000, 150'000}});    // 50,000 bytes over 80 %
  ASSERT_FALSE(evict({.MaxUse = 80}));
  // Two copies free 40,000 of the 50,000 bytes, which is not enough; the third brings it to 60,000
  // and ends the purge. The fourth stays.
  EXPECT_EQ(deleted_, 3);
  EXPECT_FALSE(present(old[0]));
  EXPECT_FALSE(present(old[1]));
  EXPECT_FALSE(present(old[2]));
  EXPECT_TRUE(present(old[3]));
  for (const std::string& id : recent) EXPECT_TRUE(present(id));
  // The purged copies' shards are gone from every node; the kept one stays.
  auto listed = cluster_.client->List(ctx_);
  ASSERT_FALSE(listed.Err) << listed.Err.Message();
  for (const auto& slot : listed.Slots) {
    ASSERT_TRUE(slot);
    std::set<UUID> held(slot->begin(), slot->end());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(held.contains(keys[i])) << i;
    EXPECT_TRUE(held.contains(keys[3]));
  }

  // Every node failing: the last node's error, nothing purged.
  scripted_->info = nodes({{1'000'000, 0}, {1'000'000, 0}});
  scripted_->info.Slots = {std::nullopt, std::nullopt};
  scripted_->info.Err = tarnel::cache::NodesError{{errors::New("node 0 down"), errors::New("node 1 down")}};
  // Without figures from any node there is no amount to free, so the run ends with the error
  // instead of guessing.
  EXPECT_EQ(evict({.MaxUse = 80}).Message(), "node 1 down");
  EXPECT_EQ(deleted_, 0);
  // Not enough to purge: what there is goes, and a warning says so.
  scripted_->info = nodes({{1'000'000, 0}});
  // 900,000 bytes are over the limit, but only the fourth old copy may go; the five recent ones
  // are still protected by their age, however full the disk is.
  ASSERT_FALSE(evict({.MaxUse = 10}));
  EXPECT_EQ(deleted_, 1);
  EXPECT_EQ(errors("not enough entries to purge to reach read cache disk space max usage"), 1);
}

TEST_F(HousekeepingTest, EvictionTaskPreconditionsAndItsChain) {
  facade_->readCache = ReadCacheConfig{.Expiry = 7};
  // The list has to be non-empty for the task to purge at all; it is cleared further down to make
  // that check fail.
  facade_->remotes = {"127.0.0.1:1"};
  const TimePoint now = clock_->Now();
  cached(3, now - 10 * 24h, 100);
  task::Runner& runner = clockedRunner();
  // Off: logged, and the chain ends.
  wbc::ReadCacheEnabled = false;
  task::RunResult off = EvictCacheTask().Run(ctx_, runner);
  EXPECT_FALSE(off.Task);
  EXPECT_EQ(errors("failed to purge cache entries"), 1);
  EXPECT_EQ(cachedLeft(), 3);
  // On: purged, and due again ten minutes on.
  wbc::ReadCacheEnabled = true;
  task::RunResult on = EvictCacheTask().Run(ctx_, runner);
  EXPECT_EQ(cachedLeft(), 0);
  // Counted from the runner's clock, which stands still here, so the due time can be compared
  // exactly.
  EXPECT_EQ(on.At, now + 10min);
  EXPECT_EQ(on.Description, "Purge cache entries");
  ASSERT_TRUE(dynamic_cast<EvictCacheTask*>(on.Task.get()));
  // A failing precondition still reschedules.
  facade_->remotes.clear();
  task::RunResult noRemotes = EvictCacheTask().Run(ctx_, runner);
  // Unlike the disabled cache, which ends the chain, missing remotes may be configured later, so
  // the task comes back. The log count is 2 because it includes the failure of the first run.
  EXPECT_TRUE(noRemotes.Task);
  EXPECT_EQ(errors("failed to purge cache entries"), 2);
}

// Three starts, two processes, one database: both kinds of periodic task must end up with one row
// each, and the due time must be the one set by the first start.
TEST_F(HousekeepingTest, TwoProcessesOnOneDatabaseKeepOneRowOfEachPeriodicTask) {
  ASSERT_FALSE(RegisterEvictCacheTaskType(*types_));
  ASSERT_FALSE(RegisterLifecycleTaskTypes(*types_));
  auto other = task::NewPostgresRunner(
      ctx_, types_, db_, "other", [] { return logger::Default(); }, clock_);
  ASSERT_TRUE(other);
  task::Runner& first = clockedRunner();
  // The third entry is the first runner again, a restart of the same process. Each start comes a
  // minute after the one before.
  for (task::Runner* r : {&first, other->Runner.get(), &first}) {
    ASSERT_FALSE(ScheduleEvictCacheTask(ctx_, *r));
    ASSERT_FALSE(ScheduleLifecycleTasks(ctx_, *r));
    clock_->Advance(1min);  // a later start keeps the first due time
  }
  auto due = db_.Query(ctx_, "SELECT name, timeout FROM tasks ORDER BY name");
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  // The clock has moved on three minutes since the first start, which set the tasks to run ten
  // seconds later. A row moved by the second or third start would be due later than this.
  for (const auto& row : *due) EXPECT_EQ(row.Get<TimePoint>(1).value(), clock_->Now() - 3min + 10s);
}

// Five buckets in one walk: one with several pages of old uploads, one where an abort fails, and
// three that must not be touched, because the rule is disabled, its age is out of range or the
// bucket is retired.
TEST_F(HousekeepingTest, AbortWalkPagesAbortsAndSkipsWhatNoRuleAllows) {
  const TimePoint now = clock_->Now();
  conf::VirtualBucket busy = bucket("busy"), failing = bucket("failing"), disabled = bucket("disabled"),
                      huge = bucket("huge"), retired = bucket("retired");
  retired.State = "retired";
  setBucket(retired);
  rules(busy, abortRule("7"));
  rules(failing, abortRule("7"));
  rules(disabled, abortRule("1", "Disabled"));
  // The number is 2 to the power of 62, more days than can be subtracted from the present, so
  // AbortCutoff gives no cut-off for this rule.
  rules(huge, abortRule("4611686018427387904"));
  rules(retired, abortRule("1"));
  uploads(busy, "stale", 2500, now - 10 * 24h);
  uploads(busy, "young", 5, now - 6 * 24h);
  uploads(failing, "stale", 2500, now - 10 * 24h, 10);
  // A hundred days would satisfy any rule that applied, so these uploads can only survive because
  // their rule or bucket is passed over.
  for (const auto* vb : {&disabled, &huge, &retired}) uploads(*vb, "stale", 3, now - 100 * 24h);

  task::RunResult r = abortWalk();
  EXPECT_EQ(uploadsLeft(busy), 5) << "three pages in one run; younger ones stay";
  // 1500 is 2500 less a page of 1000. The rest of the page was still worked through after the
  // failure, and the row of the upload that failed is gone as well.
  EXPECT_EQ(uploadsLeft(failing), 1500) << "a failed abort ends that bucket's paging after its page";
  EXPECT_EQ(errors("failed to abort multipart upload"), 1);
  EXPECT_EQ(uploadsLeft(disabled), 3);
  EXPECT_EQ(uploadsLeft(huge), 3) << "a rule beyond the clock aborts nothing";
  EXPECT_EQ(uploadsLeft(retired), 3);
  EXPECT_EQ(r.At, now + 10min);
  EXPECT_EQ(r.Description, "Abort incomplete multipart uploads");
  ASSERT_TRUE(dynamic_cast<AbortIncompleteMultipartUploadsTask*>(r.Task.get()));
  // This message is for a walk that fails as a whole; a single failed abort is logged under the
  // similar message counted above and does not raise it.
  EXPECT_EQ(errors("failed to abort incomplete multipart uploads"), 0);
}

// The seven-day rule comes first and takes the uploads that are eight days old; the three-day rule
// then takes those of four days. The uploads one day old match neither rule and stay.
TEST_F(HousekeepingTest, AbortWalkRunsTheRulesInDocumentOrder) {
  const TimePoint now = clock_->Now();
  conf::VirtualBucket vb = bucket("ordered");
  rules(vb, abortRule("7") + abortRule("3"));
  uploads(vb, "week", 2, now - 8 * 24h);
  uploads(vb, "days", 2, now - 4 * 24h);
  uploads(vb, "new", 2, now - 1 * 24h);
  abortWalk();
  std::vector<std::string> order;
  // The order of the aborts is read from the log, as the deleted rows no longer show it.
  for (const auto& e : log_->Entries()) {
    if (e.Message != "Aborting incomplete multipart upload") continue;
    for (const LogField& f : e.Fields) {
      if (f.Key == "object") order.push_back(std::get<std::string>(f.Val));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"week1", "week2", "days1", "days2"}));
  EXPECT_EQ(uploadsLeft(vb), 2);
}

TEST_F(HousekeepingTest, AbortWalkEndsBetweenTwoAbortsOnceTheRunnerStops) {
  conf::VirtualBucket vb = bucket("stopping");
  rules(vb, abortRule("1"));
  uploads(vb, "old", 3, clock_->Now() - 5 * 24h);
  auto [parent, cancel] = Context::WithCancel(ctx_);
  task::Runner& runner = clockedRunner(&parent);
  // Only the runner's parent context is cancelled; ctx_, which is passed to Run, stays live. The
  // walk must therefore watch the runner's context as well as its own.
  cancel();
  task::RunResult r = AbortIncompleteMultipartUploadsTask().Run(ctx_, runner);
  EXPECT_EQ(uploadsLeft(vb), 3);
  EXPECT_TRUE(r.Task) << "rescheduled all the same";
}

TEST_F(HousekeepingTest, AbortWalkWithoutTheRegistryComesBackInTenMinutes) {
  // Without a registry the walk cannot start, so the failure is logged once for the whole walk.
  // The task must still be scheduled again, since nothing else would restart the chain.
  objectregistry::DefaultRegistry.store(nullptr);
  task::RunResult r = abortWalk();
  EXPECT_EQ(errors("failed to abort incomplete multipart uploads"), 1);
  EXPECT_EQ(r.At, clock_->Now() + 10min);
  // The variable is process-wide, so the registry is put back before the fixture is torn down.
  objectregistry::DefaultRegistry.store(reg_);
}

}  // namespace
}  // namespace vorerero::bridge::tasks
