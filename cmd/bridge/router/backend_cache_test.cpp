/*
 * Runs cache routers against an in-process test cluster, through the same routing factories the
 * callers use. The fixture registers both cache regions with a fake facade and builds the routing
 * from it; each test then starts a cluster and publishes its client in wbc::ProcessClient before
 * asking for a working router. That global is the state shared between tests, so the fixture
 * clears it on teardown. The tests cover which upstream a router gets, a write and read back, and
 * the size recorded for a multipart upload.
 */
#include "cmd/bridge/router/backend_cache.h"

#include <gtest/gtest.h>

#include "cmd/bridge/router/backend_simple.h"
#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "pkg/wbc/process_client.h"
#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::bridge::router {
namespace {

using cmd::fs::testing::Upload;

// A facade that also knows the two cache regions.
class cacheBridge : public testing::fakeBridge {
 public:
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context&) override { return wbc; }
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context&) override { return rc; }
  conf::VirtualRegion wbc, rc;
};

class CacheRouterTest : public ::testing::Test {
 protected:
  CacheRouterTest() {
    for (auto [region, name] : {std::pair{&bridge_->wbc, "#WBC"}, std::pair{&bridge_->rc, "#RC"}}) {
      *region = testing::simpleBackend(std::string("cache") + name, "", "", "cache", name).region;
      // Set before putRegion, so the facade is handed the region with the flag already in place.
      region->Restricted = true;
      bridge_->putRegion(*region);
    }
    // The lambda holds its own shared_ptr, which keeps the facade alive for as long as any copy of
    // the environment does.
    env_.bridge = [b = bridge_] { return std::shared_ptr<Bridge>(b); };
    // Replaces the default, which would tie the test to the process-wide hub.
    env_.hub = nullptr;
    routing_ = NewRouting(env_);
  }
  ~CacheRouterTest() override {
    routing_->Shutdown();
    // Without this a client would outlive its test, and the check for an uninitialized client
    // could fail depending on test order.
    wbc::ProcessClient.store(nullptr);
  }

  // Null for a failed result as well as for another router type; the pointer is borrowed from the
  // result, which must outlive it.
  static const simpleBackendRouter* simple(const Result<std::shared_ptr<BackendRouter>>& r) {
    return r ? dynamic_cast<const simpleBackendRouter*>(r->get()) : nullptr;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<cacheBridge> bridge_ = std::make_shared<cacheBridge>();
  Environment env_;
  std::shared_ptr<Routing> routing_;
};

TEST_F(CacheRouterTest, CacheRegionsRouteToTheClusterWhereverTheyAreReachedFrom) {
  // Has to run before the store below, while the process still has no client.
  auto none = routing_->NewWriteBackCacheBackendRouter(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "cache cluster client not initialized");

  tarnel::cache::testing::Cluster cluster = tarnel::cache::testing::StartCluster(2, 1);
  ASSERT_TRUE(cluster.client);
  // Must precede the table, whose initializers build the routers: the client is loaded at
  // construction, not at the first operation.
  wbc::ProcessClient.store(cluster.client);

  struct Case {
    const char* name;
    Result<std::shared_ptr<BackendRouter>> router;
    const conf::VirtualRegion& region;
    const char* provider;
  } cases[] = {
      {"write-back cache", routing_->NewWriteBackCacheBackendRouter(ctx_), bridge_->wbc, "WBC"},
      {"write-back cache by id", routing_->NewBackendRouterFromRegionID(ctx_, bridge_->wbc.ID.String()), bridge_->wbc,
       "WBC"},
      {"read cache", routing_->NewReadCacheBackendRouter(ctx_), bridge_->rc, "RC"},
      {"read cache by id", routing_->NewBackendRouterFromRegionID(ctx_, bridge_->rc.ID.String()), bridge_->rc, "RC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const simpleBackendRouter* router = simple(c.router);
    ASSERT_NE(router, nullptr) << (c.router ? "not a simple router" : c.router.error().Message());
    EXPECT_EQ(router->upstream().provider, c.provider);
    EXPECT_EQ(router->upstream().backendID, c.region.UpstreamRegions.front()->BackendID.String());
    EXPECT_EQ(router->upstream().simpleRegion->ID, c.region.ID);
  }

  // Written through the read cache, read back through the segment lookup.
  const conf::VirtualBucket vb = testing::bucketIn("photos", bridge_->rc, "photos-rc");
  // PutObject takes the options as const, so it reports the location through this shared segment,
  // which the checks below read.
  cmd::ObjectOptions opts{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(),
                          .Rollbacks = std::make_shared<cmd::Rollbacker>()};
  Upload up("cached bytes");
  // Entry 2 is the read cache reached without an id; the loop above has already ended the test if
  // it failed to build.
  auto put = (*cases[2].router)->PutObject(ctx_, vb, "registry-object-id", *up, opts);
  ASSERT_TRUE(put) << put.error().Message();
  ASSERT_EQ(opts.ActiveSegment->Shards.size(), 1u);
  EXPECT_EQ(opts.ActiveSegment->Shards[0].BackendKey, put->Name);
  EXPECT_EQ(opts.ActiveSegment->Shards[0].BackendBucket, "photos-rc");
  EXPECT_EQ(opts.ActiveSegment->VirtualRegionID, bridge_->rc.ID);
  // The checks above cover only the region's id, so the region itself is attached by hand for the
  // lookup.
  opts.ActiveSegment->VirtualRegion = std::make_shared<conf::VirtualRegion>(bridge_->rc);

  // Bucket and object are empty on purpose: the location can come only from the active segment in
  // opts.
  auto reader = NewSegmentLookupBackend(routing_)->GetObjectNInfo(ctx_, {}, "", nullptr, {}, cmd::readLock, opts);
  ASSERT_TRUE(reader) << reader.error().Message();
  // A failed read turns into text that cannot match, so it shows up as a mismatch.
  EXPECT_EQ(io::ReadAll(**reader).value_or("<error>"), "cached bytes");
}

// The parts' Size is the client's; what the cache holds is their
// UpstreamSize (larger for encrypted parts), and that is what the shard says.
TEST_F(CacheRouterTest, ACompletedUploadRecordsTheStoredSize) {
  tarnel::cache::testing::Cluster cluster = tarnel::cache::testing::StartCluster(2, 1);
  ASSERT_TRUE(cluster.client);
  wbc::ProcessClient.store(cluster.client);
  auto router = routing_->NewWriteBackCacheBackendRouter(ctx_);
  ASSERT_TRUE(router) << router.error().Message();
  const conf::VirtualBucket vb = testing::bucketIn("photos", bridge_->wbc, "photos-wbc");
  cmd::ObjectOptions opts{.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(),
                          .Rollbacks = std::make_shared<cmd::Rollbacker>()};
  auto id = (*router)->NewMultipartUpload(ctx_, vb, "upload", opts);
  ASSERT_TRUE(id) << id.error().Message();
  // 29 bytes long, the size expected both of the part and of the finished shard.
  const std::string stored = "sixteen byte tag and the part";
  Upload up(stored);
  auto part = (*router)->PutObjectPart(ctx_, vb, "upload", *id, 1, *up, opts);
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->Size, static_cast<int64_t>(stored.size()));

  // Size 13 and UpstreamSize 29 differ deliberately: a shard filled from the wrong field would
  // show 13 in the check below.
  const std::vector<cmd::CompletePart> parts{
      {.PartNumber = 1, .ETag = part->ETag, .Size = 13, .UpstreamSize = part->Size}};
  auto done = (*router)->CompleteMultipartUpload(ctx_, vb, "upload", *id, parts, opts);
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(opts.ActiveSegment->Shards.size(), 1u);
  EXPECT_EQ(opts.ActiveSegment->Shards[0].Size, static_cast<int64_t>(stored.size()));
  EXPECT_EQ(opts.ActiveSegment->Shards[0].BackendKey, done->Name);
}

}  // namespace
}  // namespace vorerero::bridge::router
