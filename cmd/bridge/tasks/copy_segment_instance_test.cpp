// The copy task against the registry's database, our cache nodes as the
// write-back cache and a filesystem backend as the bucket's region: objects
// are written through the registry layer into the cache, then copied.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/copy_source.h"
#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/bridge/tasks/services.h"
#include "cmd/crypto/gse/gse.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "pkg/base/unavailable.h"
#include "pkg/conf/errors.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/middleware/testing/cache_chain.h"
#include "pkg/middleware/testing/xor_kms.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/pdb/dsn.h"
#include "pkg/pdb/testing/tcp_proxy.h"

namespace vorerero::bridge::tasks {
namespace {

using cmd::fs::testing::Upload;
using objectregistry::testing::kRCRegion;
using objectregistry::testing::kWBCRegion;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
  return s;
}

// The cache facade with the buckets by id.
class copyBridge : public middleware::testing::cacheBridge {
 public:
  Result<conf::VirtualBucket> GetBucketByIDInAnyState(const Context&, const std::string& id) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      if (++calls == hookAt) hook = std::exchange(atLookup, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    if (bucketErr) return Unexpected(bucketErr);
    auto it = buckets.find(id);
    if (it == buckets.end()) return Unexpected(conf::ErrVirtualBucketNotFound);
    if (++lookups > stableLookups && movedTo) {
      conf::VirtualBucket moved = it->second;
      moved.VirtualRegionID = *movedTo;
      moved.VirtualRegion = nullptr;
      return moved;
    }
    return it->second;
  }
  void putBucket(const conf::VirtualBucket& b) {
    std::lock_guard lock(mu);
    buckets[b.ID.String()] = b;
  }
  void setBucketErr(Error err) {
    std::lock_guard lock(mu);
    bucketErr = std::move(err);
  }
  // The key source a copy to be encrypted takes its keys from.
  Result<KMSProvider> DefaultKMS(const Context&) override { return kms; }
  Result<std::optional<KMSProvider>> GetKMSProvider(const Context&, const std::string& name) override {
    return name == kms.Provider.Name ? std::optional<KMSProvider>(kms) : std::nullopt;
  }
  KMSProvider kms = [] {
    KMSProvider p;
    p.Provider.Name = "own";
    p.Provider.ActiveKey = std::make_shared<conf::EncryptionKey>();
    p.Provider.ActiveKey->MasterKeyID = "master";
    p.KeySource = std::make_shared<middleware::testing::xorKMS>(0x33);
    return p;
  }();
  std::map<std::string, conf::VirtualBucket> buckets;  // by id; guarded by mu
  Error bucketErr;                                     // guarded by mu
  // After stableLookups look-ups the bucket is reported in region movedTo.
  int lookups = 0, stableLookups = 0;  // guarded by mu
  // Runs once, before the look-up numbered hookAt (from 1) answers.
  std::function<void()> atLookup;  // guarded by mu
  int calls = 0, hookAt = 0;       // guarded by mu
  std::optional<UUID> movedTo;     // guarded by mu
};

class CopyTest : public objectregistry::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    caches_.Start(facade_);
    if (HasFatalFailure()) return;
    SetServices({.bridge = routes_.env_.bridge, .routing = routing_});

    // This package's task types on a runner of their own (never started:
    // scheduled tasks stay rows).
    types_ = task::NewTypeRegistry();
    ASSERT_FALSE(RegisterTaskTypes(*types_));
    ASSERT_FALSE(objectregistry::RegisterTaskTypes(*types_));
    auto made = task::NewPostgresRunner(ctx_, types_, db_, "host",
                                        [l = logger_] { return std::static_pointer_cast<logger::Logger>(l); });
    ASSERT_TRUE(made) << made.error().Message();
    copyRunner_ = made->Runner;
    copyReg_ = std::make_shared<objectregistry::PgRegistry>(db_, copyRunner_);
    objectregistry::DefaultRegistry.store(copyReg_);

    local_ = routes_.fsBackend();
    insertRegion(local_);
    photos_ = bucket("photos");
  }
  void TearDown() override {
    detail::copyPartSizeFloor = 104857600;
    SetServices({});
    caches_.Stop();
    copyReg_.reset();
    copyRunner_.reset();
    RegistryTest::TearDown();
  }

  // The rows that the region's instances and shards refer to.
  void insertRegion(const router::testing::simpleSetup& s) {
    const auto& ur = s.region.UpstreamRegions.front();
    for (auto r : {db_.Exec(ctx_,
                            "INSERT INTO backends (id, name, state, restricted, endpoint, protocol, project_id, "
                            "project_name, user_domain, tenant_domain, trust_id, secrets_storage_id) VALUES "
                            "($1, $2, 'active', false, $3, 'fs', '', '', '', '', '', 'default')",
                            s.backend.ID, s.backend.Name, s.backend.Endpoint),
                   db_.Exec(ctx_, "INSERT INTO upstream_regions (id, name, backend_id) VALUES ($1, $2, $3)", ur->ID,
                            ur->Name, s.backend.ID),
                   db_.Exec(ctx_,
                            "INSERT INTO virtual_regions (id, name, state, restricted, data_shards, parity_shards, "
                            "performance_profile, discard_data_shards, is_default) "
                            "VALUES ($1, $2, 'active', false, 1, 0, '', false, false)",
                            s.region.ID, s.region.Name)}) {
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  // A registered bucket in the filesystem region, with its upstream bucket
  // made there and upstream buckets in both cache regions.
  conf::VirtualBucket bucket(const std::string& name) {
    conf::VirtualBucket vb = router::testing::bucketIn(name, local_.region, name + "-up");
    vb.ID = NewBucket(name, "Disabled").ID;
    facade_->addCacheBuckets(vb, name + "-cache");
    facade_->putBucket(vb);
    auto router = routing_->NewBackendRouterFromRegionID(ctx_, local_.region.ID.String());
    EXPECT_TRUE(router) << router.error().Message();
    if (router) {
      EXPECT_FALSE((*router)->MakeBucket(ctx_, vb));
    }
    return vb;
  }

  // Writes data through the registry layer into the write-back cache; the
  // id of the cached instance.
  std::string put(const conf::VirtualBucket& vb, const std::string& key, const std::string& data) {
    auto wbcRouter = routing_->NewWriteBackCacheBackendRouter(ctx_);
    EXPECT_TRUE(wbcRouter) << wbcRouter.error().Message();
    if (!wbcRouter) return "";
    middleware::registryMiddleware writes(middleware::NewRouterLayer(*wbcRouter), *copyReg_, routes_.env_.bridge);
    Upload up(data);
    auto oi = writes.PutObject(ctx_, vb, key, *up, {});
    EXPECT_TRUE(oi) << oi.error().Message();
    auto row = copyReg_->GetVirtualObject(ctx_, vb, key);
    EXPECT_TRUE(row) << row.error().Message();
    if (!row) return "";
    auto seg = copyReg_->SegmentByID(ctx_, SegmentOf(*row));
    EXPECT_TRUE(seg && seg->Instances.size() == 1);
    return seg && !seg->Instances.empty() ? seg->Instances.front().ID : "";
  }

  std::vector<objectregistry::SegmentInstance> instancesOf(const std::string& instanceID) {
    auto i = copyReg_->SegmentInstanceByID(ctx_, instanceID);
    if (!i) return {};
    auto seg = copyReg_->SegmentByID(ctx_, i->SegmentID);
    return seg ? seg->Instances : std::vector<objectregistry::SegmentInstance>{};
  }
  // The instance of the segment in region, read back whole.
  Result<std::string> readIn(const std::string& anyInstance, const UUID& region) {
    for (const auto& i : instancesOf(anyInstance)) {
      if (i.VirtualRegionID != region) continue;
      VORERERO_TRY(auto full, copyReg_->SegmentInstanceByID(ctx_, i.ID));
      VORERERO_TRY(int64_t size, full.ActualSize());
      VORERERO_TRY(sourceStream s, openSource(ctx_, full, 0, size));
      return io::ReadAll(*s.upload);
    }
    return Unexpected(errors::New("no instance in the region"));
  }

  // One run, as the runner does it: the follow-up is stored (as JSON) and
  // the next run decodes it, as after a restart.
  task::RunResult run(CopySegmentInstanceTask& t, const Context& runCtx) {
    task::RunResult r = t.Run(runCtx, *copyRunner_);
    if (r.Task) {
      auto item = types_->lookupType(*r.Task);
      EXPECT_TRUE(item);
      auto data = item->encode(*r.Task);
      EXPECT_TRUE(data);
      auto back = types_->unmarshal(item->typeID, *data);
      EXPECT_TRUE(back) << *data;
      t = *std::dynamic_pointer_cast<CopySegmentInstanceTask>(*back);
    }
    return r;
  }
  // A copy in 5-MiB parts whose first run has opened the upload.
  CopySegmentInstanceTask startedCopy(const std::string& source) {
    detail::copyPartSizeFloor = 5 * kMiB;
    CopySegmentInstanceTask t;
    t.SegmentInstanceID = source;
    task::RunResult r = run(t, ctx_);
    EXPECT_TRUE(r.Task && t.Progress && !t.Progress->UpstreamUploadID.empty()) << r.Err.Message();
    return t;
  }
  static Context ended() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    return ctx;
  }
  // Whether the filesystem region still knows the upload.
  bool uploadOpen(const conf::VirtualBucket& vb, const std::string& key, const std::string& uploadID) {
    auto router = routing_->NewBackendRouterFromRegionID(ctx_, local_.region.ID.String());
    if (!router) return false;
    Upload up("x");
    auto part = (*router)->PutObjectPart(ctx_, vb, key, uploadID, 1, *up,
                                         {.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>()});
    return part.has_value() || !errors::As<cmd::InvalidUploadID>(part.error());
  }

  std::shared_ptr<copyBridge> facade_ = std::make_shared<copyBridge>();
  middleware::testing::cacheRouting caches_;
  router::testing::routingEnv& routes_ = caches_.routes;
  std::shared_ptr<router::Routing>& routing_ = caches_.routing;
  std::shared_ptr<task::TypeRegistry> types_;
  std::shared_ptr<task::Runner> copyRunner_;
  std::shared_ptr<objectregistry::PgRegistry> copyReg_;
  router::testing::simpleSetup local_;
  conf::VirtualBucket photos_;
};

TEST_F(CopyTest, ASmallObjectIsCopiedAndTheCachedInstanceBecomesAReadCacheEntry) {
  const std::string data = pattern(300000, 1);
  const std::string source = put(photos_, "a.bin", data);
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  task::RunResult r = run(t, ctx_);
  EXPECT_FALSE(r.Task);
  EXPECT_FALSE(r.Err) << r.Err.Message();

  auto instances = instancesOf(source);
  ASSERT_EQ(instances.size(), 2u);
  for (const auto& i : instances) {
    if (i.ID == source) {
      EXPECT_EQ(i.VirtualRegionID, kRCRegion) << "the cached bytes count as a read-cache entry";
    } else {
      EXPECT_EQ(i.VirtualRegionID, local_.region.ID);
      EXPECT_EQ(i.Shards.size(), 1u);
    }
  }
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(*copied == data);
  EXPECT_EQ(Tasks("Delete segment instance"), 0);
  for (const auto& i : instances) {
    if (i.ID != source) {
      EXPECT_TRUE(std::filesystem::exists(routes_.root_ / "photos-up" / i.ID)) << "named by its id";
    }
  }
}

TEST_F(CopyTest, WithDeleteSourceOnSuccessTheSourcesDeletionIsScheduled) {
  const std::string source = put(photos_, "empty", "");
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  t.DeleteSourceOnSuccess = true;
  task::RunResult r = run(t, ctx_);
  EXPECT_FALSE(r.Task || r.Err) << r.Err.Message();
  EXPECT_EQ(Tasks("Delete segment instance " + source), 1);
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(*copied, "");
  for (const auto& i : instancesOf(source)) {
    if (i.ID == source) {
      EXPECT_EQ(i.VirtualRegionID, kWBCRegion) << "the deletion task removes it";
    }
  }
}

// A crash after the copy was recorded and before its task was finished
// runs the task as scheduled again: the run ends as done (it is not
// retried for ever against the recorded copy), schedules the source's
// deletion, and the region keeps one copy of the object.
TEST_F(CopyTest, ACopyRunAgainAfterItsCopyWasRecordedEndsAsDone) {
  const std::string data = pattern(3000, 7);
  const std::string source = put(photos_, "twice.bin", data);
  auto files = [&] {
    size_t n = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(routes_.root_ / "photos-up")) {
      if (f.is_regular_file()) ++n;
    }
    return n;
  };
  size_t afterFirst = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    CopySegmentInstanceTask t;  // as scheduled: no progress record
    t.SegmentInstanceID = source;
    t.DeleteSourceOnSuccess = true;
    task::RunResult r = run(t, ctx_);
    EXPECT_FALSE(r.Task || r.Err) << attempt << ": " << r.Err.Message();
    if (attempt == 0) afterFirst = files();
  }
  std::vector<std::string> copies;
  for (const auto& i : instancesOf(source)) {
    if (i.VirtualRegionID == local_.region.ID) copies.push_back(i.ID);
  }
  ASSERT_EQ(copies.size(), 1u);
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(*copied == data);
  EXPECT_EQ(files(), afterFirst) << "the second run's copy is removed";
  EXPECT_GE(Tasks("Delete segment instance " + source), 1);
}

// The copy's record commits but its answer is lost (the outcome unknown):
// the upload may be what the record names, so it stays, and the next run
// finds the copy recorded and whole.
TEST_F(CopyTest, ACopyWhoseRecordHasAnUnknownOutcomeKeepsItsUpload) {
  const std::string data = pattern(3000, 11);
  const std::string source = put(photos_, "unknown.bin", data);
  auto dsn = pdb::ParseDSN(database_.URL());
  ASSERT_TRUE(dsn) << dsn.error().Message();
  pdb::testing::TcpProxy proxy(dsn->Port);
  dsn->Host = "127.0.0.1";
  dsn->Port = proxy.Port();
  // The record's transaction (its BEGIN, statement and COMMIT in one
  // write) reaches the server; its answer does not.
  struct cutAtRecord final : pdb::QueryHook {
    explicit cutAtRecord(pdb::testing::TcpProxy& p) : proxy(p) {}
    void BeforeQuery(const pdb::QueryEvent& e) override {
      if (e.Query.find("INSERT INTO segment_instances") != std::string_view::npos) proxy.CutAfterSending("COMMIT");
    }
    void AfterQuery(const pdb::QueryEvent&) override {}
    pdb::testing::TcpProxy& proxy;
  };
  pdb::Pool cut(pdb::PoolConfig{.Params = dsn->ConnParams(), .MaxConns = 4});
  cut.AddQueryHook(std::make_shared<cutAtRecord>(proxy));
  objectregistry::DefaultRegistry.store(
      std::make_shared<objectregistry::PgRegistry>(pdb::DB(cut, pdb::Flavor::kPostgres, pdb::Pool()), copyRunner_));
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  task::RunResult r = run(t, ctx_);
  EXPECT_TRUE(errors::Is(r.Err, ErrOutcomeUnknown) || r.Task) << r.Err.Message();
  objectregistry::DefaultRegistry.store(copyReg_);
  // The server commits what it read after the client saw the cut.
  size_t recorded = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; recorded == 0 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    for (const auto& i : instancesOf(source)) recorded += i.VirtualRegionID == local_.region.ID;
  }
  ASSERT_EQ(recorded, 1u) << "the record committed";

  r = run(t, ctx_);
  EXPECT_FALSE(r.Task || r.Err) << r.Err.Message();
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(*copied == data);
}

// The run again after a crash carries the progress record of the run
// that recorded the copy (an earlier attempt failed and stored it): the
// recorded copy is left as it lies, never written again under its own key,
// and the run ends as done.
TEST_F(CopyTest, ARunAgainUnderTheRecordedCopysKeyLeavesThatCopyAlone) {
  const std::string data = pattern(3000, 9);
  const std::string source = put(photos_, "kept.bin", data);
  std::filesystem::remove_all(routes_.root_ / "photos-up");
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  t.DeleteSourceOnSuccess = true;
  ASSERT_TRUE(run(t, ctx_).Task);  // stored with its progress record
  ASSERT_TRUE(t.Progress);
  auto router = routing_->NewBackendRouterFromRegionID(ctx_, local_.region.ID.String());
  ASSERT_TRUE(router);
  ASSERT_FALSE((*router)->MakeBucket(ctx_, photos_));
  CopySegmentInstanceTask again = t;  // the row a crash leaves behind
  task::RunResult r = run(t, ctx_);
  ASSERT_FALSE(r.Task || r.Err) << r.Err.Message();
  // Every file of the region, with its inode and the time it was written.
  auto files = [&] {
    std::map<std::string, std::pair<ino_t, int64_t>> out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(routes_.root_ / "photos-up")) {
      struct stat st {};
      if (f.is_regular_file() && ::stat(f.path().c_str(), &st) == 0) {
        out[f.path().string()] = {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
      }
    }
    return out;
  };
  const auto before = files();
  std::this_thread::sleep_for(10ms);  // a rewrite would show in the times
  r = run(again, ctx_);
  EXPECT_FALSE(r.Task || r.Err) << r.Err.Message();
  EXPECT_EQ(files(), before) << "the recorded copy is not written again";
  size_t copies = 0;
  for (const auto& i : instancesOf(source)) copies += i.VirtualRegionID == local_.region.ID ? 1 : 0;
  EXPECT_EQ(copies, 1u);
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(*copied == data);
  EXPECT_GE(Tasks("Delete segment instance " + source), 2);
}

TEST_F(CopyTest, AMultipartCopyAdvancesPartByPartAndResumesFromTheStoredRecord) {
  detail::copyPartSizeFloor = 5 * kMiB;
  const std::string data = pattern(10 * kMiB + 1, 2);
  const std::string source = put(photos_, "big.bin", data);
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;

  task::RunResult r = run(t, ctx_);
  ASSERT_TRUE(r.Task) << r.Err.Message();
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Description, "Upload segment instance " + source);
  ASSERT_TRUE(t.Progress);
  EXPECT_FALSE(t.Progress->UpstreamUploadID.empty()) << "the upload id is stored before any part";
  EXPECT_TRUE(t.Progress->UploadedParts.empty());
  EXPECT_EQ(t.Progress->PartSize, 5 * kMiB);
  const std::string key = t.Progress->UpstreamKey;

  // A run whose context has ended sends one part and hands itself back.
  r = run(t, ended());
  ASSERT_TRUE(r.Task);
  ASSERT_EQ(t.Progress->UploadedParts.size(), 1u);
  EXPECT_EQ(t.Progress->UploadedParts[0].PartNumber, 1);
  EXPECT_FALSE(t.Progress->UploadedParts[0].UpstreamETag.empty());

  r = run(t, ctx_);
  EXPECT_FALSE(r.Task || r.Err) << r.Err.Message();
  auto instances = instancesOf(source);
  ASSERT_EQ(instances.size(), 2u);
  bool found = false;
  for (const auto& i : instances) found = found || i.ID == key;
  EXPECT_TRUE(found) << "the new instance's id is the copy's key";
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->size(), data.size());
  EXPECT_TRUE(*copied == data);
}

TEST_F(CopyTest, AFailingTargetRegionIsRetriedUntilItWorks) {
  const std::string source = put(photos_, "a", "hello");
  // The upstream bucket is gone from the region: the write fails.
  std::filesystem::remove_all(routes_.root_ / "photos-up");
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  const auto before = std::chrono::system_clock::now();
  task::RunResult r = run(t, ctx_);
  ASSERT_TRUE(r.Task);
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.Description, "Copy segment instance " + source);
  EXPECT_GE(r.At, before + 60s);
  EXPECT_LT(r.At, before + 70s);
  EXPECT_EQ(t.RetryCounter, 1);
  auto entries = logger_->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Message, "copy segment instance");

  r = run(t, ctx_);
  EXPECT_EQ(t.RetryCounter, 2);
  EXPECT_GE(r.At, std::chrono::system_clock::now() + 119s) << "the second retry waits two minutes";

  auto router = routing_->NewBackendRouterFromRegionID(ctx_, local_.region.ID.String());
  ASSERT_TRUE(router);
  ASSERT_FALSE((*router)->MakeBucket(ctx_, photos_));
  r = run(t, ctx_);
  EXPECT_FALSE(r.Task || r.Err) << r.Err.Message();
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(*copied, "hello");
}

TEST_F(CopyTest, OnlyAMissingInstanceEndsTheTask) {
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = UUID::NewRandom().String();
  task::RunResult r = run(t, ctx_);
  EXPECT_FALSE(r.Task);
  EXPECT_EQ(r.Err, objectregistry::ErrSegmentInstanceNotFound);
  t.SegmentInstanceID = "not-an-id";
  r = run(t, ctx_);
  EXPECT_FALSE(r.Task);
  EXPECT_EQ(r.Err, objectregistry::ErrSegmentInstanceNotFound);

  // A database that fails for a while is retried, not taken for a missing
  // instance.
  const std::string source = put(photos_, "a", "hello");
  pdb::DB closed(database_.NewPool(1), pdb::Flavor::kPostgres, pdb::Pool());
  closed.Close();
  objectregistry::DefaultRegistry.store(std::make_shared<objectregistry::PgRegistry>(closed, copyRunner_));
  t.SegmentInstanceID = source;
  r = run(t, ctx_);
  EXPECT_TRUE(r.Task);
  EXPECT_TRUE(r.Err);
  EXPECT_NE(r.Err, objectregistry::ErrSegmentInstanceNotFound);

  objectregistry::DefaultRegistry.store(nullptr);
  r = run(t, ctx_);
  EXPECT_TRUE(r.Task);
  EXPECT_EQ(r.Err, ErrRegistryNotInitialized);
}

TEST_F(CopyTest, AMissingSourceAbortsTheOpenUpload) {
  const std::string source = put(photos_, "big.bin", pattern(11 * kMiB, 3));
  CopySegmentInstanceTask t = startedCopy(source);
  ASSERT_TRUE(t.Progress);
  const std::string key = t.Progress->UpstreamKey, uploadID = t.Progress->UpstreamUploadID;
  ASSERT_TRUE(uploadOpen(photos_, key, uploadID));

  auto loaded = copyReg_->SegmentInstanceByID(ctx_, source);
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(copyReg_->DeleteSegmentInstance(ctx_, *loaded));
  task::RunResult r = run(t, ctx_);
  EXPECT_FALSE(r.Task);
  EXPECT_EQ(r.Err, objectregistry::ErrSegmentInstanceNotFound);
  EXPECT_FALSE(uploadOpen(photos_, key, uploadID));
}

// A version replaced before its copy ran condemned its segment, which its
// deletion task removes everywhere: the copy ends without writing to the
// region, and a copy in parts aborts the upload an earlier run opened.
TEST_F(CopyTest, ACopyOfAReplacedVersionEndsWithoutCopying) {
  const std::string small = put(photos_, "small.bin", pattern(3000, 4));
  put(photos_, "small.bin", "a later version");
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = small;
  task::RunResult r = run(t, ctx_);
  EXPECT_FALSE(r.Task);
  EXPECT_NE(r.Err.Message().find("is condemned"), std::string::npos) << r.Err.Message();
  EXPECT_EQ(instancesOf(small).size(), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(routes_.root_ / "photos-up")) {
    ADD_FAILURE() << "written to the region: " << entry.path();
  }

  const std::string big = put(photos_, "big.bin", pattern(11 * kMiB, 5));
  CopySegmentInstanceTask parts = startedCopy(big);
  ASSERT_TRUE(parts.Progress);
  const std::string key = parts.Progress->UpstreamKey, uploadID = parts.Progress->UpstreamUploadID;
  ASSERT_TRUE(uploadOpen(photos_, key, uploadID));
  put(photos_, "big.bin", "a later version");
  r = run(parts, ctx_);
  EXPECT_FALSE(r.Task);
  EXPECT_NE(r.Err.Message().find("is condemned"), std::string::npos) << r.Err.Message();
  EXPECT_FALSE(uploadOpen(photos_, key, uploadID));
  EXPECT_EQ(instancesOf(big).size(), 1u);
}

TEST_F(CopyTest, ABucketThatMovedDuringTheUploadHasItAbortedWhereItWasOpened) {
  const std::string source = put(photos_, "big.bin", pattern(11 * kMiB, 4));
  CopySegmentInstanceTask t = startedCopy(source);
  ASSERT_TRUE(t.Progress);
  ASSERT_TRUE(run(t, ended()).Task);
  ASSERT_EQ(t.Progress->UploadedParts.size(), 1u);
  const std::string key = t.Progress->UpstreamKey, uploadID = t.Progress->UpstreamUploadID;

  // The bucket now lives in a region this process has no router for.
  conf::VirtualBucket moved = photos_;
  moved.VirtualRegionID = UUID::NewRandom();
  moved.VirtualRegion = nullptr;
  facade_->putBucket(moved);
  task::RunResult r = run(t, ctx_);
  ASSERT_TRUE(r.Task);
  EXPECT_EQ(r.Err.Message(), "bucket target region changed");
  EXPECT_FALSE(t.Progress) << "the next run starts over";
  EXPECT_FALSE(uploadOpen(photos_, key, uploadID));
}

TEST_F(CopyTest, ADeletedBucketEndsTheCopyAndRetiresTheSource) {
  const std::string source = put(photos_, "a", "hello");
  {
    std::lock_guard lock(facade_->mu);
    facade_->buckets.clear();
  }
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  task::RunResult r = run(t, ctx_);
  EXPECT_FALSE(r.Task);
  EXPECT_EQ(r.Err.Message(), "skipping segment instance copy, bucket \"" + photos_.ID.String() + "\" is deleted");
  auto instances = instancesOf(source);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].VirtualRegionID, kRCRegion);

  // A bucket look-up that fails for a while is retried.
  facade_->putBucket(photos_);
  facade_->setBucketErr(errors::New("connection refused"));
  r = run(t, ctx_);
  EXPECT_TRUE(r.Task);
  EXPECT_EQ(r.Err.Message(), "connection refused");
}

TEST_F(CopyTest, AnUploadTheTargetLostIsGivenUpAndStartedAgainUnderANewKey) {
  const std::string source = put(photos_, "big.bin", pattern(11 * kMiB, 5));
  CopySegmentInstanceTask t = startedCopy(source);
  ASSERT_TRUE(t.Progress);
  const std::string key = t.Progress->UpstreamKey;
  auto router = routing_->NewBackendRouterFromRegionID(ctx_, local_.region.ID.String());
  ASSERT_TRUE(router);
  ASSERT_FALSE((*router)->AbortMultipartUpload(ctx_, photos_, key, t.Progress->UpstreamUploadID, {}));

  task::RunResult r = run(t, ctx_);
  ASSERT_TRUE(r.Task);
  EXPECT_TRUE(errors::As<cmd::InvalidUploadID>(r.Err)) << r.Err.Message();
  EXPECT_FALSE(t.Progress);
  EXPECT_EQ(t.RetryCounter, 1);

  r = run(t, ctx_);
  ASSERT_TRUE(r.Task) << r.Err.Message();
  ASSERT_TRUE(t.Progress);
  EXPECT_NE(t.Progress->UpstreamKey, key);
  r = run(t, ctx_);
  EXPECT_FALSE(r.Task || r.Err) << r.Err.Message();
  EXPECT_TRUE(readIn(source, local_.region.ID));
}

TEST_F(CopyTest, AbortUploadOnContextCancelGivesTheUploadUpWhenTheRunEnds) {
  const std::string source = put(photos_, "big.bin", pattern(11 * kMiB, 6));
  CopySegmentInstanceTask t = startedCopy(source);
  ASSERT_TRUE(t.Progress);
  t.AbortUploadOnContextCancel = true;
  const std::string key = t.Progress->UpstreamKey, uploadID = t.Progress->UpstreamUploadID;

  task::RunResult r = run(t, ended());
  ASSERT_TRUE(r.Task) << "still the continuation";
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Description, "Upload segment instance " + source);
  EXPECT_FALSE(t.Progress);
  EXPECT_FALSE(uploadOpen(photos_, key, uploadID));
  EXPECT_EQ(instancesOf(source).size(), 1u);
}

TEST_F(CopyTest, AnEncryptedSourceIsCopiedAsItLiesAndKeepsItsEncryption) {
  const std::string stored = pattern(4000, 7);  // stands for the encrypted bytes
  const std::string source = put(photos_, "sealed", stored);
  auto loaded = copyReg_->SegmentInstanceByID(ctx_, source);
  ASSERT_TRUE(loaded);
  objectregistry::SegmentConfig config = loaded->Config;
  config.Encryption = objectregistry::EncryptionConfig{.Cipher = "AES256",
                                                       .MasterKeyID = "key-1",
                                                       .MasterKeySource = "kms",
                                                       .ContentKey = "sealed-key",
                                                       .Parts = {{1, 4000}}};
  auto updated = db_.Exec(ctx_, "UPDATE segment_instances SET config = $1::jsonb WHERE id = $2::uuid",
                          objectregistry::SegmentConfigJSON(config), source);
  ASSERT_TRUE(updated) << updated.error().Message();

  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  t.EnsureEncrypted = true;
  task::RunResult r = run(t, ctx_);
  EXPECT_FALSE(r.Task || r.Err) << r.Err.Message();
  for (const auto& i : instancesOf(source)) {
    EXPECT_EQ(i.Config.Encryption, config.Encryption) << i.ID;
  }
  auto copied = readIn(source, local_.region.ID);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(*copied == stored);
}

// A plain instance's copy made to be encrypted is stored encrypted, in one
// piece and in parts, and decrypts to the source.
TEST_F(CopyTest, EnsureEncryptedEncryptsAPlainSourcesCopy) {
  for (size_t size : {size_t{4000}, size_t{11 * kMiB}}) {
    SCOPED_TRACE(size);
    detail::copyPartSizeFloor = 5 * kMiB;
    const std::string data = pattern(size, 9);
    const std::string source = put(photos_, "plain-" + std::to_string(size), data);
    CopySegmentInstanceTask t;
    t.SegmentInstanceID = source;
    t.EnsureEncrypted = true;
    task::RunResult r = run(t, ctx_);
    for (int runs = 0; r.Task && runs < 10; ++runs) r = run(t, ctx_);
    ASSERT_FALSE(r.Task || r.Err) << r.Err.Message();
    std::optional<objectregistry::SegmentInstance> copy;
    for (const auto& i : instancesOf(source)) {
      if (i.VirtualRegionID == local_.region.ID) copy = i;
    }
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->Config.Encryption);
    const objectregistry::EncryptionConfig& enc = *copy->Config.Encryption;
    EXPECT_EQ(enc.MasterKeySource, "own");
    std::vector<crypto::gse::ObjectHeader_Part> parts;
    for (const auto& p : enc.Parts) parts.push_back({static_cast<uint32_t>(p.Number), static_cast<uint64_t>(p.Size)});
    EXPECT_EQ(parts.size(), size > 5 * kMiB ? 3u : 1u);
    auto stored = readIn(source, local_.region.ID);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->find(data.substr(0, 100)), std::string::npos) << "stored in the clear";
    auto key = crypto::gse::DecryptKey(ctx_, *facade_->kms.KeySource, enc.MasterKeyID, enc.ContentKey);
    ASSERT_TRUE(key);
    io::StringReader src(*stored);
    auto plain =
        crypto::gse::NewDecryptBlocksReader(src, *key, nullptr, *crypto::gse::DecryptedRange(parts, nullptr), parts);
    ASSERT_TRUE(plain) << plain.error().Message();
    auto back = io::ReadAll(**plain);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == data);
  }
}

// The version was replaced and its segment deleted while the copy was
// uploading: the copy cannot be recorded, its upload goes and the task ends,
// since nothing is left to copy.
TEST_F(CopyTest, ASegmentDeletedDuringTheUploadEndsTheCopyAndRemovesIt) {
  const std::string source = put(photos_, "a", "hello");
  auto loaded = copyReg_->SegmentInstanceByID(ctx_, source);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  {
    std::lock_guard lock(facade_->mu);
    facade_->hookAt = 2;  // the run's own look-up, then the check after the upload
    facade_->atLookup = [&, segment = *UUID::Parse(loaded->SegmentID), instance = *UUID::Parse(source)] {
      for (auto [sql, id] : std::vector<std::pair<const char*, UUID>>{
               {"DELETE FROM object_segments WHERE segment_id = $1", segment},
               {"DELETE FROM segment_shards WHERE segment_instance_id = $1", instance},
               {"DELETE FROM segment_instances WHERE id = $1", instance},
               {"DELETE FROM segments WHERE id = $1", segment}}) {
        auto done = db_.Exec(ctx_, sql, id);
        EXPECT_TRUE(done) << sql << ": " << done.error().Message();
      }
    };
  }
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  task::RunResult r = t.Run(ctx_, *copyRunner_);
  EXPECT_FALSE(r.Task) << "retried: " << r.Err.Message();
  EXPECT_TRUE(errors::Is(r.Err, objectregistry::ErrSegmentNotFound)) << r.Err.Message();
  EXPECT_TRUE(std::filesystem::is_empty(routes_.root_ / "photos-up")) << "the copy was deleted";
}

// The version was replaced and its segment's deletion removed the cached
// bytes before the copy read them: the failed read ends the copy rather
// than retrying it against a source that is going.
TEST_F(CopyTest, ASourceRemovedBeforeItWasReadEndsTheCopy) {
  const std::string source = put(photos_, "a", "hello");
  auto loaded = copyReg_->SegmentInstanceByID(ctx_, source);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  {
    std::lock_guard lock(facade_->mu);
    facade_->hookAt = 1;  // the run's own look-up, after it loaded the source
    facade_->atLookup = [&, segment = *UUID::Parse(loaded->SegmentID), shard = loaded->Shards.at(0).BackendKey] {
      auto done = db_.Exec(ctx_, "UPDATE segments SET tombstone = true WHERE id = $1", segment);
      EXPECT_TRUE(done) << done.error().Message();
      EXPECT_FALSE(caches_.cluster.client->Remove(ctx_, *UUID::Parse(shard)));
    };
  }
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  task::RunResult r = t.Run(ctx_, *copyRunner_);
  EXPECT_FALSE(r.Task) << "retried: " << r.Err.Message();
  EXPECT_NE(r.Err.Message().find("is condemned"), std::string::npos) << r.Err.Message();
  EXPECT_TRUE(std::filesystem::is_empty(routes_.root_ / "photos-up"));
}

TEST_F(CopyTest, ABucketThatMovedBeforeTheSaveHasTheCopyRemovedAndCopiesAgain) {
  const std::string source = put(photos_, "a", "hello");
  {
    std::lock_guard lock(facade_->mu);
    facade_->stableLookups = 1;  // the run's own look-up; the check after the upload sees the move
    facade_->movedTo = UUID::NewRandom();
  }
  CopySegmentInstanceTask t;
  t.SegmentInstanceID = source;
  task::RunResult r = t.Run(ctx_, *copyRunner_);
  auto* next = dynamic_cast<CopySegmentInstanceTask*>(r.Task.get());
  ASSERT_TRUE(next);
  EXPECT_EQ(r.Err.Message(), "bucket target region changed");
  EXPECT_FALSE(next->Progress) << "the next run copies under a new key";
  EXPECT_EQ(instancesOf(source).size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(routes_.root_ / "photos-up")) << "the copy was deleted";
}

}  // namespace
}  // namespace vorerero::bridge::tasks
