// A virtual bucket on a simple region, served by moto_server or by a
// filesystem backend, through the simple router.
#include <gtest/gtest.h>

#include "cmd/bridge/router/backend_simple.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/errors/object_api_errors.h"
#include "s3client/testing/moto_suite.h"

namespace vorerero::bridge::router {
namespace {

using cmd::fs::testing::Upload;

// Runs each test once per parameter, "moto" and "fs", against the same expectations, so both kinds
// of backend must behave alike. MotoSuite's own set-up runs only in the "moto" case, so server_ is
// used in that branch alone.
class SimpleRouterTest : public s3client::testing::MotoSuite,
                         public ::testing::WithParamInterface<std::string>,
                         protected testing::routingEnv {
 protected:
  // Works in the order the pieces depend on each other: backend and region, a virtual bucket on
  // that region, the router, then the upstream bucket, so tests can write at once.
  void SetUp() override {
    if (GetParam() == "moto") {
      MotoSuite::SetUp();
      // A skip or fatal failure in the base set-up returns only from that function, so it has to
      // be tested here before server_ is used.
      if (IsSkipped() || HasFatalFailure()) return;
      setup_ = testing::simpleBackend("moto", "http://" + server_->Endpoint(), "awsV4", "us-east-1", "moto");
      // An Error is true when it holds one, so ASSERT_FALSE demands success. The credentials are
      // stored before the router is made, so they are in place when its client is.
      ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, setup_.backend.ID, {"testing", "testing"}));
    } else {
      setup_ = fsBackend();
    }
    // The random part keeps the buckets of different tests apart. The name has 7 + 8 + 8 = 23
    // characters, within the 63 that S3 allows.
    upstreamName_ = "photos-" + UUID::NewRandom().String().substr(0, 8) + "abcdef01";
    vb_ = testing::bucketIn("photos", setup_.region, upstreamName_);
    auto router = newSimpleBackendRouter(ctx_, clients_, setup_.region);
    ASSERT_TRUE(router) << router.error().Message();
    router_ = *router;
    ASSERT_FALSE(router_->MakeBucket(ctx_, vb_));
  }

  // Each write gets a fresh instance, because shards are appended and reads follow the first. The
  // ID is set here since the recorded shard copies it.
  cmd::ObjectOptions withInstance() {
    cmd::ObjectOptions opts;
    opts.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>();
    opts.ActiveSegment->ID = UUID::NewRandom().String();
    return opts;
  }

  // Writes data as object and answers the options that now locate it.
  cmd::ObjectOptions put(const std::string& object, const std::string& data) {
    cmd::ObjectOptions opts = withInstance();
    Upload up(data);
    auto oi = router_->PutObject(ctx_, vb_, object, *up, opts);
    // The ASSERT macros need a function that returns void, so a failed write is reported here and
    // the test goes on.
    EXPECT_TRUE(oi) << oi.error().Message();
    // The instance is held by shared pointer, so the options returned see the shard that PutObject
    // recorded.
    return opts;
  }

  // Passes a name that was never written, which proves that the read goes by the shard. An error
  // from GetObjectNInfo is returned, not reported, so tests can also expect a failed read.
  Result<std::string> read(const cmd::ObjectOptions& opts, const cmd::HTTPRangeSpec* rs = nullptr) {
    VORERERO_TRY(auto reader, router_->GetObjectNInfo(ctx_, vb_, "ignored", rs, {}, cmd::readLock, opts));
    EXPECT_EQ(reader->ObjInfo.BackendID, setup_.backend.ID.String());
    return io::ReadAll(*reader);
  }

  // Declared before router_, so it is destroyed after it.
  backendClients clients_{env_};
  testing::simpleSetup setup_;
  std::string upstreamName_;
  conf::VirtualBucket vb_;
  std::shared_ptr<simpleBackendRouter> router_;
};

// Looks for the bucket on the backend, then compares the recorded shard with what was written,
// then reads the object back through that shard alone.
TEST_P(SimpleRouterTest, WritesRecordWhereTheObjectLies) {
  // Asks the backend through a client, since the router has no call that lists buckets.
  auto listed = clients_.newBackendClient(ctx_, setup_.backend, "");
  ASSERT_TRUE(listed);
  auto buckets = (*listed)->ListBuckets(ctx_);
  ASSERT_TRUE(buckets) << buckets.error().Message();
  bool found = false;
  for (const auto& b : *buckets) found = found || b.Name == upstreamName_;
  EXPECT_TRUE(found) << "the virtual bucket's upstream bucket is made on the backend";

  cmd::ObjectOptions opts = put("album/one.jpg", "0123456789");
  const objectregistry::SegmentInstance& instance = *opts.ActiveSegment;
  EXPECT_EQ(instance.VirtualRegionID, setup_.region.ID);
  EXPECT_EQ(instance.Config.Dispersal, objectregistry::DispersalMethod::None);
  ASSERT_EQ(instance.Shards.size(), 1u);
  const objectregistry::SegmentShard& shard = instance.Shards.front();
  EXPECT_EQ(shard.SegmentInstanceID, instance.ID);
  EXPECT_EQ(shard.UpstreamRegionID, setup_.region.UpstreamRegions.front()->ID);
  EXPECT_EQ(shard.ShardIndex, 0);
  EXPECT_EQ(shard.Size, 10);
  EXPECT_EQ(shard.BackendBucket, upstreamName_);
  EXPECT_EQ(shard.BackendKey, "album/one.jpg");
  EXPECT_TRUE(UUID::Parse(shard.ID));

  EXPECT_EQ(read(opts).value_or("?"), "0123456789");
  // Both ends are inclusive: 3 to 5 of "0123456789" is the three bytes "345".
  const cmd::HTTPRangeSpec mid{.IsSuffixLength = false, .Start = 3, .End = 5};
  EXPECT_EQ(read(opts, &mid).value_or("?"), "345");
  // A suffix range counts from the end with a negative Start, so -2 selects the last two bytes,
  // "89".
  const cmd::HTTPRangeSpec tail{.IsSuffixLength = true, .Start = -2, .End = -1};
  EXPECT_EQ(read(opts, &tail).value_or("?"), "89");
}

TEST_P(SimpleRouterTest, CopiesListsAndDeletes) {
  put("a/1", "one");
  put("a/2", "two");
  // These options are kept because the delete further down needs the shard in them.
  cmd::ObjectOptions b = put("b", "bee");
  cmd::ObjectOptions dest = withInstance();
  // The filesystem store copies from the source stream the caller hands it.
  Upload source("bee");
  cmd::ObjectInfo srcInfo;
  srcInfo.PutObjReader = source.shared();
  auto copied = router_->CopyObject(ctx_, vb_, "b", vb_, "c", srcInfo, {}, dest);
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_TRUE(dest.ActiveSegment->Shards.empty()) << "a copy records no shard";

  // The keys are a/1, a/2, b and c. The delimiter folds the first two into the prefix a/, which
  // takes one of the two places; b takes the other. c is left over, so the page is truncated with
  // b as its next marker.
  auto page = router_->ListObjects(ctx_, vb_, "", "", "/", 2);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Prefixes, std::vector<std::string>{"a/"});
  ASSERT_EQ(page->Objects.size(), 1u);
  EXPECT_EQ(page->Objects[0].Name, "b");
  EXPECT_TRUE(page->IsTruncated);
  EXPECT_EQ(page->NextMarker, "b");
  EXPECT_EQ(page->ObjectBackends["b"], std::vector<std::string>{setup_.backend.ID.String()});

  // Without a delimiter nothing is folded, so a/1 and a/2 come back as two objects.
  auto v2 = router_->ListObjectsV2(ctx_, vb_, "a/", "", "", 1000, false, "");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(v2->Objects.size(), 2u);

  ASSERT_TRUE(router_->DeleteObject(ctx_, vb_, "ignored", b));
  // The instance still holds the shard, so the read gets as far as the backend, whose
  // ObjectNotFound is expected here.
  auto gone = read(b);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::As<cmd::ObjectNotFound>(gone.error())) << gone.error().Message();

  // Clearing the upstream buckets leaves a virtual bucket that bucketName cannot resolve.
  conf::VirtualBucket stranger = testing::bucketIn("stranger", setup_.region, "x");
  stranger.UpstreamBuckets.clear();
  auto bad = router_->ListObjects(ctx_, stranger, "", "", "", -1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::As<cmd::InvalidMaxKeys>(bad.error())) << "before the upstream bucket is looked for";
  // An instance is supplied so that the unresolved bucket is the one thing that can make the write
  // fail.
  cmd::ObjectOptions none = withInstance();
  Upload up("x");
  auto missing = router_->PutObject(ctx_, stranger, "x", *up, none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("upstream bucket not available for virtual region "))
      << missing.error().Message();
  EXPECT_TRUE(none.ActiveSegment->Shards.empty());
}

TEST_P(SimpleRouterTest, MultipartUploadRecordsTheSizesItWasGiven) {
  cmd::ObjectOptions opts = withInstance();
  auto id = router_->NewMultipartUpload(ctx_, vb_, "big", opts);
  ASSERT_TRUE(id) << id.error().Message();
  // 5 << 20 is 5,242,880 bytes, the least S3 accepts for a part that is not the last. The
  // four-byte tail is allowed because it is last.
  const std::string first(5 << 20, 'x');
  std::vector<cmd::CompletePart> parts;
  for (const auto& [n, data] : std::vector<std::pair<int, std::string>>{{1, first}, {2, "tail"}}) {
    Upload up(data);
    auto part = router_->PutObjectPart(ctx_, vb_, "big", *id, n, *up, opts);
    ASSERT_TRUE(part) << part.error().Message();
    // UpstreamSize is not set, so completion falls back to Size and the shard must record
    // 5,242,880 + 4 = 5,242,884 bytes.
    parts.push_back({.PartNumber = n, .ETag = part->ETag, .Size = static_cast<int64_t>(data.size())});
  }
  // Has to stand before the completion, which ends the upload.
  auto listed = router_->ListObjectParts(ctx_, vb_, "big", *id, 0, 10, opts);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->Parts.size(), 2u);
  auto done = router_->CompleteMultipartUpload(ctx_, vb_, "big", *id, parts, opts);
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(opts.ActiveSegment->Shards.size(), 1u);
  EXPECT_EQ(opts.ActiveSegment->Shards[0].Size, static_cast<int64_t>(first.size() + 4));
  EXPECT_EQ(opts.ActiveSegment->Shards[0].BackendKey, "big");
  auto whole = read(opts);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), first.size() + 4);

  // Reuses the options of the finished upload; starting and aborting another one does not touch
  // their instance.
  auto dropped = router_->NewMultipartUpload(ctx_, vb_, "dropped", opts);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(router_->AbortMultipartUpload(ctx_, vb_, "dropped", *dropped, {}));
}

// Each refused upload is checked on three sides: the call fails, the instance gains no shard, and
// the backend lists no object under that name.
TEST_P(SimpleRouterTest, AnUploadTheBackendDidNotStoreWholeIsNeverASuccess) {
  struct Case {
    std::string name;
    std::string data;
    int64_t declared;
    std::string md5Hex;
  };
  // The first body ends after 3 of its 4 declared bytes, so the shortfall must turn into an error.
  const Case cases[] = {
      {"body shorter than declared", "dat", 4, ""},
      {"digest mismatch", "data", -2, "00000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::ObjectOptions opts = withInstance();
    Upload up(c.data, c.declared, c.md5Hex);
    auto put = router_->PutObject(ctx_, vb_, "partial", *up, opts);
    EXPECT_FALSE(put) << "stored " << (put ? put->Size : -1) << " bytes";
    EXPECT_TRUE(opts.ActiveSegment->Shards.empty()) << "no placement for bytes that are not there";
  }
  // The bucket is listed as well, because an error alone would not show that the backend kept
  // nothing.
  auto listed = router_->ListObjects(ctx_, vb_, "", "", "", 1000);
  ASSERT_TRUE(listed) << listed.error().Message();
  for (const cmd::ObjectInfo& o : listed->Objects) EXPECT_NE(o.Name, "partial") << "a torn upload was kept";
  cmd::ObjectOptions opts = withInstance();
  auto id = router_->NewMultipartUpload(ctx_, vb_, "parts", opts);
  ASSERT_TRUE(id) << id.error().Message();
  Upload torn("data", -2, "00000000000000000000000000000000");
  EXPECT_FALSE(router_->PutObjectPart(ctx_, vb_, "parts", *id, 1, *torn, opts)) << "a part with the wrong digest";
  // The upload itself survives the refused part, so it can still be aborted, with no parts to
  // name.
  EXPECT_FALSE(router_->AbortMultipartUpload(ctx_, vb_, "parts", *id, {}));
}

// Covers the ways the instance can fall short: absent for a write and a read, and present but
// without shards for a read and a delete.
TEST_P(SimpleRouterTest, ReadsAndWritesWithoutAnInstanceFailCleanly) {
  Upload up("data");
  // The bucket resolves here, so the missing instance is what stops the write, before any data is
  // sent.
  auto put = router_->PutObject(ctx_, vb_, "x", *up, {});
  ASSERT_FALSE(put);
  auto noInstance = router_->GetObjectNInfo(ctx_, vb_, "x", nullptr, {}, cmd::readLock, {});
  ASSERT_FALSE(noInstance);
  // Gets past the first check in firstShard and stops at the second.
  auto noShards = router_->GetObjectNInfo(ctx_, vb_, "x", nullptr, {}, cmd::readLock, withInstance());
  ASSERT_FALSE(noShards);
  auto deleted = router_->DeleteObject(ctx_, vb_, "x", withInstance());
  ASSERT_FALSE(deleted);
  // The bucket name matches nothing in the fixture, which shows that the answer depends on the
  // region alone.
  EXPECT_EQ(router_->GetBucketLocation(ctx_, "anything").value_or("?"), setup_.region.Name);
  auto info = router_->GetObjectInfo(ctx_, vb_, "x", {});
  ASSERT_FALSE(info);
  EXPECT_TRUE(errors::As<cmd::NotImplemented>(info.error()));
}

// The value is both the suffix of the test's name, so it may hold only letters, digits and
// underscores, and the string SetUp compares. Anything other than "moto" takes the filesystem
// branch.
INSTANTIATE_TEST_SUITE_P(Backends, SimpleRouterTest, ::testing::Values("moto", "fs"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vorerero::bridge::router
