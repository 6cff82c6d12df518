// The object-layer chain from the registry middleware down to our cache
// nodes: writes through the write-back cache router, reads through the
// read-cache layer and the segment lookup, and the registry rows each step
// leaves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/httprange.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/file_range.h"
#include "pkg/conf/postgres_storage.h"
#include "pkg/hash/errors.h"
#include "pkg/middleware/read_cache_middleware.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/middleware/testing/store_bridge.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/registry_test_fixture.h"
#include "pkg/wbc/adapter.h"
#include "pkg/wbc/process_client.h"
#include "tarnel/pkg/cache/testing/cluster.h"

namespace vorerero::middleware {
namespace {

using cmd::fs::testing::Upload;
using objectregistry::testing::kRCRegion;
using objectregistry::testing::kWBCRegion;
using objectregistry::testing::kWBCUpstream;

// Repeatable test bytes: with seed 3 they start 21, 152, 32 (283 % 251). The sequence repeats only
// after 251 bytes, a prime, so data joined in the wrong order or read from a wrong power-of-two
// offset does not match. Another seed shifts the values, which tells two bodies of one length
// apart.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + size_t{seed} * 7) % 251);
  return s;
}

// The ETag expected of an object or part written in one piece: the MD5 of its bytes in hex.
std::string md5Hex(std::string_view s) { return encoding::HexEncode(digest::MD5(s)); }

// Adds to the store fixture the two cache regions, an unversioned and a versioned bucket, and
// helpers that write, read and look behind the chain. The put and get helpers go through the
// middleware, while row and instances ask the registry directly, so a test can compare what a
// client sees with what was recorded.
class ChainTest : public testing::StoreChainTest {
 protected:
  void SetUp() override {
    StoreChainTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would run on members it never set up.
    if (IsSkipped() || HasFatalFailure()) return;
    auto wbcRegion = facade_->GetWriteBackCacheVirtualRegion(ctx_);
    ASSERT_TRUE(wbcRegion) << wbcRegion.error().Message();
    wbc_ = *wbcRegion;
    auto rcRegion = facade_->GetReadCacheVirtualRegion(ctx_);
    ASSERT_TRUE(rcRegion) << rcRegion.error().Message();
    rc_ = *rcRegion;
    // The two versioning states decide how deletions and version ids come out: photos_ drops the
    // row and has empty version ids, archive_ adds a marker and gives each version an id.
    photos_ = bucket("photos", "Disabled");
    archive_ = bucket("archive", "Enabled");
  }

  // The name of vb's upstream bucket in a cache region.
  static std::string cacheBucket(const conf::VirtualBucket& vb, const conf::VirtualRegion& region) {
    return vb.UpstreamName(region, *region.UpstreamRegions.at(0)).value_or("<none>");
  }

  // Builds a new router on each call and returns null, with the test marked as failed, if the
  // router cannot be made.
  std::shared_ptr<cmd::MiddlewareLayer> rcLayer() {
    auto rc = routing_->NewReadCacheBackendRouter(ctx_);
    EXPECT_TRUE(rc) << rc.error().Message();
    return rc ? NewRouterLayer(*rc) : nullptr;
  }
  // cache: the layer the read-cache fills write through.
  std::shared_ptr<cmd::MiddlewareLayer> reads(std::shared_ptr<cmd::MiddlewareLayer> cache = nullptr) {
    if (!cache) cache = rcLayer();
    // The read path from the bottom up: the segment lookup opens a stored copy, the read cache may
    // fill "#RC" from what passes through it, and the registry on top turns the key into an object
    // row and its segment before anything below is asked.
    auto fill = std::make_shared<readCacheMiddleware>(bridge::router::NewSegmentLookupBackend(routing_), cache, rc_,
                                                      registrySegments(*reg_));
    return std::make_shared<registryMiddleware>(fill, *reg_, routes_.env_.bridge);
  }

  // Writes an object through a fresh write chain. A failure marks the test but does not stop it;
  // the caller then gets an empty ObjectInfo.
  cmd::ObjectInfo put(const conf::VirtualBucket& vb, const std::string& key, const std::string& data) {
    Upload up(data);
    auto oi = writes()->PutObject(ctx_, vb, key, *up, {});
    EXPECT_TRUE(oi) << oi.error().Message();
    return oi.value_or(cmd::ObjectInfo{});
  }
  // Reads an object to its end through a fresh read chain; a null rs means the whole object and an
  // empty version the latest one. An error on opening and an error in the middle of the body come
  // back the same way, so a test sees either as a failed Result and never as a short string.
  Result<std::string> get(const conf::VirtualBucket& vb, const std::string& key, const cmd::HTTPRangeSpec* rs = nullptr,
                          const std::string& version = "") {
    VORERERO_TRY(auto r, reads()->GetObjectNInfo(ctx_, vb, key, rs, {}, cmd::readLock,
                                                 cmd::ObjectOptions{.VersionID = version}));
    return io::ReadAll(*r);
  }
  // The registry's row for the key's latest version, read past the middleware. On an error the
  // test is marked as failed and an empty row comes back.
  objectregistry::ObjectInfo row(const conf::VirtualBucket& vb, const std::string& key) {
    auto o = reg_->GetVirtualObject(ctx_, vb, key);
    EXPECT_TRUE(o) << o.error().Message();
    return o.value_or(objectregistry::ObjectInfo{});
  }
  // The instances of o's segment, as stored now.
  std::vector<objectregistry::SegmentInstance> instances(const objectregistry::ObjectInfo& o) {
    // Asks the registry again on every call, which is what lets a test poll for an instance that a
    // fill registers later. An error gives an empty list, so at(0) on the result throws.
    auto s = reg_->SegmentByID(ctx_, SegmentOf(o));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->Instances : std::vector<objectregistry::SegmentInstance>{};
  }

  // A second stored copy of o's segment in an ordinary region, on a
  // filesystem backend.
  struct regionCopy {
    std::shared_ptr<bridge::router::BackendRouter> router;
    conf::VirtualBucket bucket;
    // Set as the last step, once the bytes are stored and the row is saved. Null therefore means
    // the copy is not usable, and the callers assert on it before they go on.
    std::shared_ptr<objectregistry::SegmentInstance> instance;
  };
  // Makes a region on a filesystem backend, stores data there under the object's id and registers
  // it as one more instance of o's segment. Data has to be the object's own bytes, since reads may
  // be served from either copy. Any step that fails returns early with a null instance.
  regionCopy copyToRegion(const objectregistry::ObjectInfo& o, const std::string& data) {
    regionCopy c;
    auto local = routes_.fsBackend();
    // The region must be registered before the router is asked for, because the router is looked
    // up by the region's id alone.
    addRegion(local.region.ID, local.region.Name);
    c.bucket = bridge::router::testing::bucketIn(o.Key + "-bucket", local.region, "region-copy");
    auto router = routing_->NewBackendRouterFromRegionID(ctx_, local.region.ID.String());
    EXPECT_TRUE(router) << router.error().Message();
    // MakeBucket returns an Error, which is true when it failed.
    if (!router || (*router)->MakeBucket(ctx_, c.bucket)) return c;
    c.router = *router;
    // Handed to the router as the active segment, and filled in by the write: its shard is read
    // right after PutObject, before the row is saved. That is why the id and the segment id are
    // set first and the row is saved last.
    auto instance = std::make_shared<objectregistry::SegmentInstance>();
    instance->ID = UUID::NewRandom().String();
    instance->SegmentID = SegmentOf(o);
    Upload up(data);
    if (!c.router->PutObject(ctx_, c.bucket, o.ID, *up, {.ActiveSegment = instance})) return c;
    instance->Shards.at(0).UpstreamRegionID = kWBCUpstream;  // any registered upstream region serves the row
    if (Error err = reg_->SaveSegmentInstance(ctx_, *instance)) {
      ADD_FAILURE() << err.Message();
      return c;
    }
    c.instance = instance;
    return c;
  }

  conf::VirtualRegion wbc_, rc_;
  conf::VirtualBucket photos_, archive_;
};

// Stores an object or a part below and then fails, the way a layer above
// the cache fails after the bytes are written.
class failAfterStore final : public cmd::MiddlewareLayerBase {
 public:
  using cmd::MiddlewareLayerBase::MiddlewareLayerBase;
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override {
    // An error from below returns here unchanged, so a key is noted only when the bytes really
    // were stored.
    VORERERO_TRY(cmd::ObjectInfo stored, Next()->PutObject(ctx, vb, object, data, opts));
    return Unexpected(failed(stored.Name));
  }
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override {
    VORERERO_TRY(cmd::PartInfo stored, Next()->PutObjectPart(ctx, vb, object, uploadID, partID, data, opts));
    // For a part the cache hands its key up as the ETag, for an object as the Name. The tests
    // parse either as the UUID to look for in the cluster.
    return Unexpected(failed(stored.ETag));
  }
  // The cache keys stored so far; the writes may run on other tasks.
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  // Notes the key under the lock and returns the error to send up, so that by the time a caller
  // sees the failure the key is already in keys().
  Error failed(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.push_back(key);
    return errors::New("failed after the cache stored the bytes");
  }
  std::mutex mu_;
  std::vector<std::string> keys_;  // guarded by mu_
};

// Lets the cache assemble an upload and then spoils the instance handed
// up, so that the registry's completion fails once, as a database fault would.
class failRegistryOnce final : public cmd::MiddlewareLayerBase {
 public:
  using cmd::MiddlewareLayerBase::MiddlewareLayerBase;
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override {
    VORERERO_TRY(cmd::ObjectInfo oi, Next()->CompleteMultipartUpload(ctx, vb, object, uploadID, parts, opts));
    // The empty string doubles as the "not failed yet" flag: the first assembly is spoiled, and
    // every later one passes through untouched. The instance is shared with the registry layer
    // above through the ActiveSegment pointer, so the change is seen there although opts is const.
    // That layer must have set the pointer.
    if (assembled.empty()) {
      assembled = oi.Name;
      opts.ActiveSegment->ID = "not-a-uuid";
    }
    return oi;
  }
  std::string assembled;  // the cache key of the first assembly
};

// Runs a write once, as the registry opens the version it looked up below:
// a write that lands between a copy's look-up and its read.
class writeWhileOpening final : public cmd::MiddlewareLayerBase {
 public:
  // The write is any action a test wants run at the moment of opening; one test uses it just to
  // learn whether the layer below was reached at all.
  writeWhileOpening(std::shared_ptr<cmd::MiddlewareLayer> next, std::function<void()> write)
      : cmd::MiddlewareLayerBase(std::move(next)), write_(std::move(write)) {}
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override {
    // The exchange empties write_ before the call, so a second open does not write again, even if
    // it comes from within the write itself. The write runs before Next, when the registry has
    // already chosen its version but nothing below has been opened.
    if (write_) std::exchange(write_, nullptr)();
    return Next()->GetObjectNInfo(ctx, vb, object, rs, h, lockType, opts);
  }

 private:
  std::function<void()> write_;
};

// Follows one small object through its whole life: written to the write-back cache, read whole and
// in ranges, copied within and across buckets, listed, and deleted until its segment has no link
// left. The steps build on one another, so their order matters.
TEST_F(ChainTest, PutGetCopyDeleteAndListThroughTheCache) {
  const cmd::ObjectInfo put1 = put(photos_, "a/hello.txt", "hello world");
  EXPECT_EQ(put1.Name, "a/hello.txt");
  EXPECT_EQ(put1.ETag, md5Hex("hello world"));
  const objectregistry::ObjectInfo stored = row(photos_, "a/hello.txt");
  EXPECT_EQ(stored.Size, 11);
  EXPECT_EQ(stored.VersionID, "");
  ASSERT_EQ(instances(stored).size(), 1u);
  const objectregistry::SegmentInstance wbcCopy = instances(stored).front();
  EXPECT_EQ(wbcCopy.VirtualRegionID, kWBCRegion);
  ASSERT_EQ(wbcCopy.Shards.size(), 1u);
  EXPECT_EQ(wbcCopy.Shards[0].BackendBucket, cacheBucket(photos_, wbc_));
  EXPECT_EQ(wbcCopy.Shards[0].UpstreamRegionID, kWBCUpstream);
  EXPECT_TRUE(UUID::Parse(wbcCopy.Shards[0].BackendKey)) << "stored under the cluster's key";
  EXPECT_EQ(wbcCopy.Shards[0].Size, 11);

  // Ends are inclusive and -1 stands for the end of the object: 6 to 8 of "hello world" is "wor".
  // With the suffix flag set, the negative start counts from the end, so -3 gives "rld".
  struct Case {
    std::optional<cmd::HTTPRangeSpec> rs;
    std::string want;
  } cases[] = {{std::nullopt, "hello world"},
               {cmd::HTTPRangeSpec{false, 6, 8}, "wor"},
               {cmd::HTTPRangeSpec{false, 6, -1}, "world"},
               {cmd::HTTPRangeSpec{true, -3, -1}, "rld"}};
  for (const Case& c : cases) {
    EXPECT_EQ(get(photos_, "a/hello.txt", c.rs ? &*c.rs : nullptr).value_or("<error>"), c.want);
  }
  // The object has 11 bytes, the last at offset 10, so 11 is the first start that cannot be
  // satisfied.
  const cmd::HTTPRangeSpec past{false, 11, 20};
  auto beyond = get(photos_, "a/hello.txt", &past);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), cmd::errInvalidRange) << "refused before a copy is read";

  // Inside one bucket a copy shares the segment; into another it is written anew.
  auto info = reads()->GetObjectInfo(ctx_, photos_, "a/hello.txt", {});
  ASSERT_TRUE(info) << info.error().Message();
  // The source information comes from GetObjectInfo and carries no body, so this copy can succeed
  // only by linking the new key to the existing segment.
  auto same = writes()->CopyObject(ctx_, photos_, "a/hello.txt", photos_, "b/copy.txt", *info, {},
                                   cmd::ObjectOptions{.UserDefined = {{"content-type", "text/plain"}}});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(SegmentOf(row(photos_, "b/copy.txt")), SegmentOf(stored));
  EXPECT_EQ(same->ContentType, "text/plain");
  EXPECT_EQ(get(photos_, "b/copy.txt").value_or("<error>"), "hello world");

  auto source = reads()->GetObjectNInfo(ctx_, photos_, "a/hello.txt", nullptr, {}, cmd::readLock, {});
  ASSERT_TRUE(source) << source.error().Message();
  // The copy into another bucket needs the bytes, so the handler's part is played here: the opened
  // source is wrapped in a hash reader of 11 bytes with no expected checksums and attached to the
  // source information. The variable source must outlive the copy, because it owns the reader the
  // bytes come from.
  auto hashed = hash::Reader::New(**source, 11, "", "", 11);
  ASSERT_TRUE(hashed);
  cmd::ObjectInfo srcInfo = (*source)->ObjInfo;
  srcInfo.Reader = std::shared_ptr<hash::Reader>(std::move(*hashed));
  auto across = writes()->CopyObject(ctx_, photos_, "a/hello.txt", archive_, "hello.txt", srcInfo, {}, {});
  ASSERT_TRUE(across) << across.error().Message();
  EXPECT_EQ(across->ETag, md5Hex("hello world"));
  EXPECT_FALSE(across->VersionID.empty()) << "versioned bucket";
  const objectregistry::ObjectInfo copied = row(archive_, "hello.txt");
  EXPECT_NE(SegmentOf(copied), SegmentOf(stored));
  EXPECT_EQ(copied.Size, 11);
  EXPECT_EQ(copied.ETag, md5Hex("hello world"));
  ASSERT_EQ(instances(copied).size(), 1u);
  const objectregistry::SegmentInstance copiedInstance = instances(copied).front();
  EXPECT_EQ(copiedInstance.VirtualRegionID, kWBCRegion);
  ASSERT_EQ(copiedInstance.Shards.size(), 1u);
  EXPECT_EQ(copiedInstance.Shards[0].BackendBucket, cacheBucket(archive_, wbc_));
  EXPECT_NE(copiedInstance.Shards[0].BackendKey, wbcCopy.Shards[0].BackendKey) << "the bytes were written anew";
  EXPECT_EQ(get(archive_, "hello.txt").value_or("<error>"), "hello world");

  // With the delimiter both keys fold into their prefixes "a/" and "b/". Without it, a limit of
  // one out of two keys gives one object and a truncated page.
  auto page = reads()->ListObjectsV2(ctx_, photos_, "", "", "/", 10, false, "");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Prefixes, (std::vector<std::string>{"a/", "b/"}));
  auto flat = reads()->ListObjectsV2(ctx_, photos_, "", "", "", 1, false, "");
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->Objects.size(), 1u);
  EXPECT_EQ(flat->Objects[0].StorageClass, "STANDARD");
  EXPECT_TRUE(flat->IsTruncated);

  // Deletion: the row goes in an unversioned bucket, a marker comes in a versioned one.
  auto gone = writes()->DeleteObject(ctx_, photos_, "b/copy.txt", {});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(gone->IsDeleteMarker);
  auto missing = reads()->GetObjectInfo(ctx_, photos_, "b/copy.txt", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), objectregistry::ErrObjectNotFound);
  // "a/hello.txt" still links to the segment that the deleted copy shared, so the segment must be
  // neither tombstoned nor queued for deletion.
  EXPECT_EQ(get(photos_, "a/hello.txt").value_or("<error>"), "hello world") << "the shared segment stays";
  EXPECT_FALSE(Tombstoned(SegmentOf(stored)));
  EXPECT_EQ(Tasks("Deleting segment - " + SegmentOf(stored)), 0);

  auto marker = writes()->DeleteObject(ctx_, archive_, "hello.txt", {});
  ASSERT_TRUE(marker) << marker.error().Message();
  EXPECT_TRUE(marker->IsDeleteMarker);
  // Opening a key whose latest version is a marker is no error here: the reader comes back with an
  // empty body and the marker flag, and the caller has to look at that flag.
  auto latest = reads()->GetObjectNInfo(ctx_, archive_, "hello.txt", nullptr, {}, cmd::readLock, {});
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_TRUE((*latest)->ObjInfo.IsDeleteMarker) << "the handlers answer NoSuchKey from this";
  EXPECT_EQ(io::ReadAll(**latest).value_or("<error>"), "");
  auto markerInfo = reads()->GetObjectInfo(ctx_, archive_, "hello.txt", {.VersionID = marker->VersionID});
  ASSERT_TRUE(markerInfo) << markerInfo.error().Message();
  EXPECT_TRUE(markerInfo->IsDeleteMarker);
  EXPECT_EQ(get(archive_, "hello.txt", nullptr, across->VersionID).value_or("<error>"), "hello world");
  auto versions = reads()->ListObjectVersions(ctx_, archive_, "", "", "", "", 10);
  ASSERT_TRUE(versions) << versions.error().Message();
  // The newest comes first: the marker as the latest version, then the version it hides, which was
  // still readable by its id just above.
  ASSERT_EQ(versions->Objects.size(), 2u);
  EXPECT_TRUE(versions->Objects[0].IsDeleteMarker);
  EXPECT_TRUE(versions->Objects[0].IsLatest);
  EXPECT_EQ(versions->Objects[1].VersionID, across->VersionID);
  EXPECT_FALSE(Tombstoned(SegmentOf(copied))) << "the version under the marker keeps its segment";

  // The segment's last link gone: the registry condemns it for the deletion work.
  ASSERT_TRUE(writes()->DeleteObject(ctx_, photos_, "a/hello.txt", {}));
  EXPECT_TRUE(Tombstoned(SegmentOf(stored)));
  EXPECT_EQ(Tasks("Deleting segment - " + SegmentOf(stored)), 1);
}

// Takes an upload through every stage: parts from a copy and from a client, listings, refused
// lists, completion, a repeat of each request, and an abort. Part 1 is exactly the minimum size,
// while the last part may be smaller.
TEST_F(ChainTest, MultipartWithUploadedAndCopiedParts) {
  const std::string big = pattern(wbc::kMinPartSize, 3);
  put(photos_, "big.bin", big);

  auto chain = writes();
  auto uploadID = chain->NewMultipartUpload(ctx_, archive_, "joined.bin", {});
  ASSERT_TRUE(uploadID) << uploadID.error().Message();
  // A part copied the way the handlers copy: read through the read path, written as a part.
  auto source = reads()->GetObjectNInfo(ctx_, photos_, "big.bin", nullptr, {}, cmd::readLock, {});
  ASSERT_TRUE(source) << source.error().Message();
  auto hashed = hash::Reader::New(**source, static_cast<int64_t>(big.size()), "", "", -1);
  ASSERT_TRUE(hashed);
  cmd::PutObjReader copiedStream = cmd::NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hashed)), nullptr, "");
  // One undo list serves both parts of this upload, and later the part of the aborted one.
  cmd::ObjectOptions partOpts{.Rollbacks = std::make_shared<cmd::Rollbacker>()};
  auto p1 = chain->PutObjectPart(ctx_, archive_, "joined.bin", *uploadID, 1, copiedStream, partOpts);
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(p1->ETag, md5Hex(big));
  Upload tail("the tail");
  auto p2 = chain->PutObjectPart(ctx_, archive_, "joined.bin", *uploadID, 2, *tail, partOpts);
  ASSERT_TRUE(p2) << p2.error().Message();

  // The part rows: the client's ETag and size next to the cache's key and stored size.
  auto uploadRow = reg_->GetVirtualMultipartUploadInfo(ctx_, archive_, "joined.bin", *uploadID);
  ASSERT_TRUE(uploadRow) << uploadRow.error().Message();
  ASSERT_EQ(uploadRow->UploadedParts.size(), 2u);
  std::vector<UUID> partKeys;
  // Two identities are kept for each part. ETag is the MD5 the client was told and will name in
  // its list; UpstreamETag is the cluster's key, under which the bytes can be read until the
  // upload ends. The loop's row hides the helper of that name.
  for (const auto& [row, data] :
       {std::pair{uploadRow->UploadedParts[0], big}, std::pair{uploadRow->UploadedParts[1], std::string("the tail")}}) {
    EXPECT_EQ(row.ETag, md5Hex(data));
    EXPECT_EQ(row.Size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(row.UpstreamSize, static_cast<int64_t>(data.size()));
    auto key = UUID::Parse(row.UpstreamETag);
    ASSERT_TRUE(key) << row.UpstreamETag;
    partKeys.push_back(*key);
    // From offset 0 with a length of -1, meaning the whole value.
    auto stored = cluster_.client->Read(ctx_, *key, {0, -1});
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->Count, static_cast<int64_t>(data.size()));
    (void)stored->Reader->Close();
  }

  // A limit of one out of two parts: the page is truncated, and its marker is the number of the
  // last part it holds.
  auto parts = reads()->ListObjectParts(ctx_, archive_, "joined.bin", *uploadID, 0, 1, {});
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->Parts.size(), 1u);
  EXPECT_TRUE(parts->IsTruncated);
  EXPECT_EQ(parts->NextPartNumberMarker, 1);
  auto uploads = reads()->ListMultipartUploads(ctx_, archive_, "", "", "", "", 10);
  ASSERT_TRUE(uploads);
  ASSERT_EQ(uploads->Uploads.size(), 1u);
  EXPECT_EQ(uploads->Uploads[0].UploadID, *uploadID);

  // Refused lists leave the upload as it was.
  struct Refused {
    // The first list fails because the ETag is compared with the quotes still on it, the second
    // because part 1 appears twice, although each entry is right on its own. Both are InvalidPart
    // while the upload exists.
    const char* name;
    std::vector<cmd::CompletePart> parts;
  } refused[] = {
      {"quoted etag", {{.PartNumber = 1, .ETag = "\"" + p1->ETag + "\""}}},
      {"part named twice",
       {{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = p2->ETag}, {.PartNumber = 1, .ETag = p1->ETag}}},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto wrong = chain->CompleteMultipartUpload(ctx_, archive_, "joined.bin", *uploadID, c.parts, {});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(errors::As<cmd::InvalidPart>(wrong.error())) << wrong.error().Message();
  }

  // The list is sent as 2, 1 on purpose: the parts must still be joined by number, as both the
  // expected bytes and the expected ETag show.
  auto done =
      chain->CompleteMultipartUpload(ctx_, archive_, "joined.bin", *uploadID,
                                     {{.PartNumber = 2, .ETag = p2->ETag}, {.PartNumber = 1, .ETag = p1->ETag}}, {});
  ASSERT_TRUE(done) << done.error().Message();
  const std::string want = big + "the tail";
  // A multipart ETag is the MD5 of the parts' raw digests, not of their hex text, followed by the
  // number of parts: here MD5 over 16 + 16 bytes, then "-2".
  EXPECT_EQ(done->ETag, md5Hex(*encoding::HexDecode(p1->ETag) + *encoding::HexDecode(p2->ETag)) + "-2");
  const objectregistry::ObjectInfo joined = row(archive_, "joined.bin");
  EXPECT_EQ(joined.Size, static_cast<int64_t>(want.size()));
  ASSERT_EQ(instances(joined).size(), 1u);
  EXPECT_EQ(instances(joined)[0].VirtualRegionID, kWBCRegion);
  EXPECT_EQ(instances(joined)[0].Shards.at(0).Size, static_cast<int64_t>(want.size()));
  EXPECT_EQ(instances(joined)[0].Shards.at(0).BackendBucket, cacheBucket(archive_, wbc_));
  EXPECT_EQ(joined.ID, *uploadID) << "the version takes the upload's id";
  EXPECT_EQ(get(archive_, "joined.bin").value_or("<error>"), want);
  // Five bytes across the seam: the last two of part 1 and "the" from part 2. A mistake in where
  // the second part begins would show here.
  const cmd::HTTPRangeSpec across{false, wbc::kMinPartSize - 2, wbc::kMinPartSize + 2};
  EXPECT_EQ(get(archive_, "joined.bin", &across).value_or("<error>"), want.substr(wbc::kMinPartSize - 2, 5));
  // Completion clears the upload's bookkeeping, and the parts leave the cache as well, since the
  // assembled object is stored under a key of its own.
  EXPECT_EQ(Rows("multipart_uploads"), 0);
  EXPECT_EQ(Rows("multipart_upload_parts"), 0);
  for (const UUID& key : partKeys) EXPECT_FALSE(cluster_.client->Read(ctx_, key, {0, -1})) << "a part stayed";

  // Sent again, each list gets what it got the first time: the same parts in
  // any order the same success, a list the completion refused the same
  // refusal.
  auto again =
      chain->CompleteMultipartUpload(ctx_, archive_, "joined.bin", *uploadID,
                                     {{.PartNumber = 2, .ETag = p2->ETag}, {.PartNumber = 1, .ETag = p1->ETag}}, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ETag, done->ETag);
  EXPECT_EQ(again->VersionID, done->VersionID);
  for (const Refused& c : refused) {
    SCOPED_TRACE(std::string("again: ") + c.name);
    auto wrong = chain->CompleteMultipartUpload(ctx_, archive_, "joined.bin", *uploadID, c.parts, {});
    ASSERT_FALSE(wrong);
    if (std::string_view(c.name) == "quoted etag") {
      // The first refusal came from the upload's part row, which has gone.
      EXPECT_TRUE(errors::Is(wrong.error(), objectregistry::ErrNoSuchMultipartUpload)) << wrong.error().Message();
    } else {
      EXPECT_TRUE(errors::As<cmd::InvalidPart>(wrong.error())) << wrong.error().Message();
    }
  }
  // The two are "big.bin" and "joined.bin".
  EXPECT_EQ(Rows("objects"), 2) << "a repeated completion stores nothing";

  // An abort reaches the cache with the registry's parts.
  auto aborted = chain->NewMultipartUpload(ctx_, archive_, "dropped.bin", {});
  ASSERT_TRUE(aborted);
  Upload lost("lost part");
  auto lp = chain->PutObjectPart(ctx_, archive_, "dropped.bin", *aborted, 1, *lost, partOpts);
  ASSERT_TRUE(lp);
  auto partRow = reg_->GetVirtualMultipartUploadInfo(ctx_, archive_, "dropped.bin", *aborted);
  ASSERT_TRUE(partRow);
  // The cache key is saved before the abort, because the part row that holds it goes with the
  // upload.
  const std::string partKey = partRow->UploadedParts.at(0).UpstreamETag;
  // An empty Error is false, so this expects success. The second abort below finds no upload any
  // more and is refused.
  EXPECT_FALSE(chain->AbortMultipartUpload(ctx_, archive_, "dropped.bin", *aborted, {}));
  EXPECT_FALSE(cluster_.client->Read(ctx_, *UUID::Parse(partKey), {0, -1})) << "the part left the cache";
  EXPECT_EQ(chain->AbortMultipartUpload(ctx_, archive_, "dropped.bin", *aborted, {}),
            objectregistry::ErrNoSuchMultipartUpload);
}

// The parts stay in the cache until the registry holds the assembled
// object: a completion the registry could not record is completed again.
TEST_F(ChainTest, ACompletionTheRegistryFailedCanBeCompletedAgain) {
  auto router = routing_->NewWriteBackCacheBackendRouter(ctx_);
  ASSERT_TRUE(router) << router.error().Message();
  // The chain is put together by hand to slip the failing layer between the cache router and the
  // registry: the cache does its work in full, and the fault appears only when the registry
  // records the result.
  auto below = std::make_shared<failRegistryOnce>(NewRouterLayer(*router));
  auto chain = std::make_shared<registryMiddleware>(below, *reg_, routes_.env_.bridge);
  auto upload = chain->NewMultipartUpload(ctx_, photos_, "retried.bin", {});
  ASSERT_TRUE(upload) << upload.error().Message();
  Upload up("the only part");
  auto part = chain->PutObjectPart(ctx_, photos_, "retried.bin", *upload, 1, *up,
                                   {.Rollbacks = std::make_shared<cmd::Rollbacker>()});
  ASSERT_TRUE(part) << part.error().Message();
  auto partRow = reg_->GetVirtualMultipartUploadInfo(ctx_, photos_, "retried.bin", *upload);
  ASSERT_TRUE(partRow) << partRow.error().Message();
  const UUID partKey = *UUID::Parse(partRow->UploadedParts.at(0).UpstreamETag);
  const std::vector<cmd::CompletePart> parts{{.PartNumber = 1, .ETag = part->ETag}};

  // After this failure three things must hold: the assembled object is removed from the cache, the
  // part is still there, and the upload's row still exists. Without the last two the client could
  // not complete the upload again.
  ASSERT_FALSE(chain->CompleteMultipartUpload(ctx_, photos_, "retried.bin", *upload, parts, {}));
  ASSERT_FALSE(below->assembled.empty());
  EXPECT_FALSE(cluster_.client->Read(ctx_, *UUID::Parse(below->assembled), {0, -1}))
      << "the unrecorded assembly stayed in the cache";
  EXPECT_TRUE(cluster_.client->Read(ctx_, partKey, {0, -1})) << "the part left before the registry had the object";
  EXPECT_EQ(Rows("multipart_uploads"), 1);
  EXPECT_EQ(Rows("objects"), 0);

  // The same request, now past the one injected fault, so it assembles afresh from the part that
  // was kept. Only after this success may the part leave the cache.
  auto done = chain->CompleteMultipartUpload(ctx_, photos_, "retried.bin", *upload, parts, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(get(photos_, "retried.bin").value_or("<error>"), "the only part");
  EXPECT_FALSE(cluster_.client->Read(ctx_, partKey, {0, -1})) << "the part stayed after the completion";
  EXPECT_EQ(Rows("multipart_uploads"), 0);
}

// A part uploaded again (a client's retry) replaces the earlier upload in
// the cache too: of any number of uploads of one part number, also at once,
// only the recorded one's shards are left. (A chain per upload: routers
// serve one caller at a time.)
TEST_F(ChainTest, APartUploadedAgainLeavesOnlyTheRecordedUploadInTheCache) {
  auto chain = writes();
  auto upload = chain->NewMultipartUpload(ctx_, photos_, "retried-parts.bin", {});
  ASSERT_TRUE(upload) << upload.error().Message();
  // Builds its own write chain for every call, which lets the threads below run it side by side.
  // The data differs from call to call, so each upload has bytes and an ETag that can be told
  // apart.
  auto putPart = [&](int n, const std::string& data) {
    Upload up(data);
    auto part = writes()->PutObjectPart(ctx_, photos_, "retried-parts.bin", *upload, n, *up,
                                        {.Rollbacks = std::make_shared<cmd::Rollbacker>()});
    EXPECT_TRUE(part) << part.error().Message();
  };
  // The cache keys the registry holds for the upload. Compared as a set with cachedKeys(), they
  // show both faults at once: a replaced part left behind, or a recorded part that was removed.
  auto recorded = [&] {
    std::set<std::string> keys;
    auto info = reg_->GetVirtualMultipartUploadInfo(ctx_, photos_, "retried-parts.bin", *upload);
    EXPECT_TRUE(info) << info.error().Message();
    for (const auto& p : info.value_or(objectregistry::MultipartUploadInfo{}).UploadedParts) {
      keys.insert(p.UpstreamETag);
    }
    return keys;
  };

  // Part 1 is sent twice and part 2 once: three uploads but two recorded keys.
  putPart(1, pattern(1000, 1));
  putPart(1, pattern(1000, 2));
  putPart(2, "last part");
  EXPECT_EQ(recorded().size(), 2u);
  EXPECT_EQ(cachedKeys(), recorded());
  {
    // Even i goes to part 2 and odd i to part 3, three uploads racing for each. The jthreads join
    // when the block closes, so the comparison after it sees every write and clean-up finished.
    // Parts 1, 2 and 3 make three recorded keys.
    std::vector<std::jthread> uploads;
    for (unsigned i = 0; i < 6; ++i) uploads.emplace_back([&, i] { putPart(i % 2 == 0 ? 2 : 3, pattern(64, i)); });
  }
  EXPECT_EQ(recorded().size(), 3u);
  EXPECT_EQ(cachedKeys(), recorded()) << "every replaced upload left the cache";

  // The recorded upload is the one completed.
  const std::vector<cmd::CompletePart> first{{.PartNumber = 1, .ETag = md5Hex(pattern(1000, 2))}};
  auto done = chain->CompleteMultipartUpload(ctx_, photos_, "retried-parts.bin", *upload, first, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(get(photos_, "retried-parts.bin").value_or("<error>"), pattern(1000, 2));
}

// A client that lost the reply to its completion sends it again: while
// the upload's object is the key's latest version with the same parts the
// answer is the same success, else NoSuchUpload.
TEST_F(ChainTest, ACompletionSentAgainGetsTheSameAnswer) {
  auto chain = writes();
  auto upload = chain->NewMultipartUpload(ctx_, photos_, "again.bin", {});
  ASSERT_TRUE(upload) << upload.error().Message();
  Upload up("the only part");
  auto part = chain->PutObjectPart(ctx_, photos_, "again.bin", *upload, 1, *up,
                                   {.Rollbacks = std::make_shared<cmd::Rollbacker>()});
  ASSERT_TRUE(part) << part.error().Message();
  const std::vector<cmd::CompletePart> parts{{.PartNumber = 1, .ETag = part->ETag}};
  auto first = chain->CompleteMultipartUpload(ctx_, photos_, "again.bin", *upload, parts, {});
  ASSERT_TRUE(first) << first.error().Message();

  // Well formed but belonging to no part that was uploaded, so a list that names it differs from
  // the one completed.
  const std::string otherETag = md5Hex("another part");
  struct Case {
    const char* name;
    std::vector<cmd::CompletePart> parts;
    bool same;  // answered as the first completion
  } cases[] = {
      {"the same parts", parts, true},
      {"another part's ETag", {{.PartNumber = 1, .ETag = otherETag}}, false},
      {"one part more", {{.PartNumber = 1, .ETag = part->ETag}, {.PartNumber = 2, .ETag = otherETag}}, false},
  };
  for (const auto& c : cases) {
    // Each request arrives after the upload's row has gone, so the answer has to come from the
    // object that the upload made. Version id and size are compared as well as the ETag, to show
    // that it is the first object and not a new one.
    auto again = chain->CompleteMultipartUpload(ctx_, photos_, "again.bin", *upload, c.parts, {});
    if (c.same) {
      ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
      EXPECT_EQ(again->ETag, first->ETag) << c.name;
      EXPECT_EQ(again->VersionID, first->VersionID) << c.name;
      EXPECT_EQ(again->Size, first->Size) << c.name;
    } else {
      ASSERT_FALSE(again) << c.name;
      EXPECT_TRUE(errors::Is(again.error(), objectregistry::ErrNoSuchMultipartUpload)) << again.error().Message();
    }
  }
  EXPECT_EQ(Rows("objects"), 1) << "a repeated completion stores nothing";
  EXPECT_EQ(get(photos_, "again.bin").value_or("<error>"), "the only part");

  // A newer write takes over the key. The list below is the one that was just answered with
  // success, so only the change of latest version can turn it into NoSuchUpload.
  put(photos_, "again.bin", "written since");
  auto replaced = chain->CompleteMultipartUpload(ctx_, photos_, "again.bin", *upload, parts, {});
  ASSERT_FALSE(replaced) << "the upload's object is no longer the latest version";
  EXPECT_TRUE(errors::Is(replaced.error(), objectregistry::ErrNoSuchMultipartUpload)) << replaced.error().Message();
}

// Removes the copies of one segment one after another and checks who serves the read each time:
// the write-back cache is lost first, then the region's copy serves and fills the read cache, and
// at the end the read cache serves alone.
TEST_F(ChainTest, ReadsFailOverAndFillTheReadCache) {
  // The third argument is true just in the tests that expect a fill of the read cache.
  const conf::VirtualBucket cached = bucket("cached", "Disabled", true);
  put(cached, "doc", "cached bytes");
  const objectregistry::ObjectInfo o = row(cached, "doc");
  const objectregistry::SegmentInstance inWBC = instances(o).at(0);

  regionCopy regional = copyToRegion(o, "cached bytes");
  ASSERT_TRUE(regional.instance);
  auto& fsRouter = regional.router;
  auto& onDisk = regional.bucket;
  auto& inRegion = regional.instance;

  // The cached copy cannot be read: the read moves on to the region's copy.
  wbc::TarnelAdapter adapter(cluster_.client);
  // Deletes the bytes behind the registry's back. The row still lists this instance, so the read
  // may try it, fail, and must then go on to the next one.
  ASSERT_TRUE(adapter.DeleteObject(ctx_, "", inWBC.Shards.at(0).BackendKey, {}));
  EXPECT_EQ(get(cached, "doc").value_or("<error>"), "cached bytes");

  // Now the row goes as well, which leaves the region as the one recorded copy and makes the
  // instance counts below exact.
  ASSERT_FALSE(reg_->DeleteSegmentInstance(ctx_, inWBC));
  // Bytes 0 to 5 inclusive, the six of "cached". A range does not hold the whole segment, so it
  // must not be registered as a copy of it.
  const cmd::HTTPRangeSpec range{false, 0, 5};
  EXPECT_EQ(get(cached, "doc", &range).value_or("<error>"), "cached");
  EXPECT_EQ(instances(o).size(), 1u) << "a ranged read fills nothing";

  // A whole read from the region fills "#RC".
  EXPECT_EQ(get(cached, "doc").value_or("<error>"), "cached bytes");
  std::vector<objectregistry::SegmentInstance> now;
  // The fill may register its instance after the reader has had its last byte, so the test polls,
  // for up to 500 times 10 ms, or about five seconds. Two instances are the region's and the new
  // one.
  for (int i = 0; i < 500; ++i) {
    now = instances(o);
    if (now.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(now.size(), 2u) << "the fill registered no instance";
  const auto rc = std::find_if(now.begin(), now.end(), [](const auto& i) { return i.VirtualRegionID == kRCRegion; });
  ASSERT_NE(rc, now.end());
  ASSERT_EQ(rc->Shards.size(), 1u);
  // The length of "cached bytes": the fill stored the whole object.
  EXPECT_EQ(rc->Shards[0].Size, 12);
  EXPECT_EQ(rc->Shards[0].BackendBucket, cacheBucket(cached, rc_));

  // With the region's copy gone, the read cache serves.
  ASSERT_TRUE(fsRouter->DeleteObject(ctx_, onDisk, "", {.ActiveSegment = inRegion}));
  EXPECT_EQ(get(cached, "doc").value_or("<error>"), "cached bytes");
}

// The registry holds an object's length, and a reply declares it before it
// sends a byte: a region copy cut short after it was made (its file
// truncated or emptied) fails every read that needs the missing bytes, read
// or taken as a file range, whole or ranged, and is never read as a shorter
// object. A range within what is left still reads.
TEST_F(ChainTest, ARegionCopyCutShortFailsTheReadsItCannotServe) {
  const std::string data = pattern(20000, 3);
  put(photos_, "short.bin", data);
  const objectregistry::ObjectInfo o = row(photos_, "short.bin");
  // Dropping the write-back instance leaves the region's file as the only copy, so no other one
  // can hide the missing bytes.
  const objectregistry::SegmentInstance inWBC = instances(o).at(0);
  ASSERT_TRUE(copyToRegion(o, data).instance);
  ASSERT_FALSE(reg_->DeleteSegmentInstance(ctx_, inWBC));
  std::filesystem::path file;
  // The file's path is the backend's business, so it is found by its size: 20000 bytes, the size
  // just written.
  for (const auto& e : std::filesystem::recursive_directory_iterator(routes_.root_)) {
    if (e.is_regular_file() && e.file_size() == data.size()) file = e.path();
  }
  ASSERT_FALSE(file.empty()) << "the region's file";
  // Without the read-cache fill a plain file's bytes can go out as a range.
  auto direct = std::make_shared<registryMiddleware>(bridge::router::NewSegmentLookupBackend(routing_), *reg_,
                                                     routes_.env_.bridge);
  const cmd::HTTPRangeSpec head{false, 0, 9};
  // Within the registered 20000 bytes, so it is a valid range and is not refused up front, yet
  // beyond the 100 bytes that stay in the file.
  const cmd::HTTPRangeSpec past{false, 15000, 15099};
  // Shrinks the same file step by step, first to 100 bytes and then to none. The first ten bytes
  // can still be served from 100, but not from an empty file, so that check is skipped the second
  // time.
  for (uintmax_t size : {uintmax_t{100}, uintmax_t{0}}) {
    std::filesystem::resize_file(file, size);
    if (size > 0) {
      EXPECT_EQ(get(photos_, "short.bin", &head).value_or("<error>"), data.substr(0, 10)) << "what is left";
    }
    for (const cmd::HTTPRangeSpec* rs : {static_cast<const cmd::HTTPRangeSpec*>(nullptr), &past}) {
      const std::string what = fmt::format("file of {} bytes, {}", size, rs ? "a range past them" : "whole");
      auto read = get(photos_, "short.bin", rs);
      ASSERT_FALSE(read) << what << ": read " << read->size() << " bytes as the object";
      EXPECT_EQ(read.error(), cmd::errStoredObjectShort) << what;
      // The shortage may come out when the object is opened or when its bytes are first asked for.
      // Either is accepted, as long as the error is errStoredObjectShort and no byte has been
      // handed out.
      auto r = direct->GetObjectNInfo(ctx_, photos_, "short.bin", rs, {}, cmd::readLock, {});
      if (!r) {
        EXPECT_EQ(r.error(), cmd::errStoredObjectShort) << what;
        continue;
      }
      // The file's bytes are not handed out as the object's range: the
      // read fails instead, before anything would be sent.
      auto range = io::TakeFileRange(**r);
      EXPECT_FALSE(range) << what << ": a range of " << range->Length << " bytes";
      char b[16];
      // The whole read of the 100-byte file must fail here as well, although 16 bytes could be
      // had: a first piece sent to the client could not be taken back.
      auto n = (*r)->Read(b);
      ASSERT_FALSE(n) << what << ": read " << *n << " bytes";
      EXPECT_EQ(n.error(), cmd::errStoredObjectShort) << what;
    }
  }
}

// Loses the cluster before a read that would fill the read cache. The client's stream and the fill
// share one source, and the failure of the second must not reach the first.
TEST_F(ChainTest, AFillThatFailsLetsTheReadFinish) {
  const conf::VirtualBucket cached = bucket("cached", "Disabled", true);
  // 300 KiB, or 307200 bytes, far more than the short strings of the other fill tests.
  const std::string data = pattern(size_t{300} * 1024, 5);
  put(cached, "big", data);
  const objectregistry::ObjectInfo o = row(cached, "big");
  const objectregistry::SegmentInstance inWBC = instances(o).at(0);
  ASSERT_TRUE(copyToRegion(o, data).instance);
  ASSERT_FALSE(reg_->DeleteSegmentInstance(ctx_, inWBC));

  // Every node stops, but only now: the put above needed them, and the region's copy does not.
  for (size_t i = 0; i < cluster_.nodes->size(); ++i) cluster_.node(i).Stop();
  EXPECT_EQ(get(cached, "big").value_or("<error>"), data) << "the client gets every byte";
  // Still the region's instance alone: a fill that failed must not be registered.
  EXPECT_EQ(instances(o).size(), 1u);
}

// A fill whose cache write fails after the cache stored the bytes removes
// them again: an unregistered copy would never be evicted.
TEST_F(ChainTest, AFillThatFailsAfterStoringLeavesNothingInTheCache) {
  const conf::VirtualBucket cached = bucket("cached", "Disabled", true);
  put(cached, "doc", "bytes to cache");
  const objectregistry::ObjectInfo o = row(cached, "doc");
  const objectregistry::SegmentInstance inWBC = instances(o).at(0);
  ASSERT_TRUE(copyToRegion(o, "bytes to cache").instance);
  ASSERT_FALSE(reg_->DeleteSegmentInstance(ctx_, inWBC));

  // Wraps the read-cache layer, so the fill's bytes do reach the cluster and the fill learns of a
  // failure only afterwards. The test keeps the pointer to ask which key was stored.
  auto cache = std::make_shared<failAfterStore>(rcLayer());
  auto r = reads(cache)->GetObjectNInfo(ctx_, cached, "doc", nullptr, {}, cmd::readLock, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(io::ReadAll(**r).value_or("<error>"), "bytes to cache");
  (void)(*r)->Close();

  std::vector<std::string> keys;
  bool gone = false;
  // The clean-up may run after the reader is closed, hence the polling. The size is checked first
  // because keys[0] does not exist until the fill has stored something; the two checks after the
  // loop tell "nothing was stored" from "stored and left there".
  for (int i = 0; i < 500 && !gone; ++i) {
    keys = cache->keys();
    gone = keys.size() == 1 && !cluster_.client->Read(ctx_, *UUID::Parse(keys[0]), {0, -1});
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(keys.size(), 1u) << "the fill stored nothing";
  EXPECT_TRUE(gone) << "the failed fill's copy stayed in the cache";
  EXPECT_EQ(instances(o).size(), 1u) << "nothing registered";
}

// Collects the answers that the registry gives without a look at stored bytes: deletions in each
// versioning state, the markers of truncated pages, and a completion with no parts.
TEST_F(ChainTest, RegistryAnswersDeletionsAndPages) {
  const conf::VirtualBucket suspended = bucket("suspended", "Suspended");
  put(suspended, "k", "v1");
  EXPECT_EQ(row(suspended, "k").VersionID, "") << "a suspended bucket writes the null version";
  struct Case {
    const char* name;
    conf::VirtualBucket vb;
    std::string key, version;
    bool marker;
    bool markerHasVersion;
  } cases[] = {
      {"absent key, unversioned", photos_, "nothing", "", false, false},
      {"absent version", archive_, "nothing", "AAAAAAAAAAA", false, false},
      {"suspended", suspended, "k", "", true, false},
      {"versioned, absent key", archive_, "never-written", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = writes()->DeleteObject(ctx_, c.vb, c.key, {.VersionID = c.version});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name, c.key);
    EXPECT_EQ(got->IsDeleteMarker, c.marker);
    if (c.marker) {
      EXPECT_EQ(got->VersionID.empty(), !c.markerHasVersion);
    } else {
      EXPECT_EQ(got->VersionID, c.version);
    }
  }

  for (const char* key : {"p/1", "p/2", "p/3"}) put(photos_, key, key);
  // Two of three keys fit, so the page is truncated. The same page with a delimiter names "p/2",
  // the last key returned, as the place to go on from; here the client has to take the last key
  // itself.
  auto flat = reads()->ListObjects(ctx_, photos_, "p/", "", "", 2);
  ASSERT_TRUE(flat) << flat.error().Message();
  EXPECT_TRUE(flat->IsTruncated);
  EXPECT_EQ(flat->NextMarker, "") << "no marker without a delimiter";
  auto nested = reads()->ListObjects(ctx_, photos_, "p/", "", "/", 2);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->NextMarker, "p/2");
  // The token "p/2" and the start-after "p/1" are both given, and the token wins: only "p/3" is
  // left, where "p/1" would have let "p/2" in again.
  auto tokened = reads()->ListObjectsV2(ctx_, photos_, "p/", "p/2", "", 10, false, "p/1");
  ASSERT_TRUE(tokened);
  EXPECT_EQ(tokened->ContinuationToken, "p/2");
  ASSERT_EQ(tokened->Objects.size(), 1u);
  EXPECT_EQ(tokened->Objects[0].Name, "p/3");

  auto chain = writes();
  auto upload = chain->NewMultipartUpload(ctx_, photos_, "parts", {});
  ASSERT_TRUE(upload);
  cmd::ObjectOptions opts{.Rollbacks = std::make_shared<cmd::Rollbacker>()};
  for (int n = 1; n <= 3; ++n) {
    Upload up(pattern(10, n));
    ASSERT_TRUE(chain->PutObjectPart(ctx_, photos_, "parts", *upload, n, *up, opts));
  }
  // Starts after part number 0 with a limit of two: parts 1 and 2 come back, with 2 as the marker.
  // The next call passes that 2 on and gets part 3 alone; as the last page, it reports marker 0.
  auto first = reads()->ListObjectParts(ctx_, photos_, "parts", *upload, 0, 2, {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Parts.size(), 2u);
  EXPECT_TRUE(first->IsTruncated);
  EXPECT_EQ(first->NextPartNumberMarker, 2);
  auto rest = reads()->ListObjectParts(ctx_, photos_, "parts", *upload, 2, 2, {});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->Parts.size(), 1u);
  EXPECT_EQ(rest->Parts[0].PartNumber, 3);
  EXPECT_FALSE(rest->IsTruncated);
  EXPECT_EQ(rest->NextPartNumberMarker, 0);

  // An empty list is accepted even though three parts were uploaded. The object has no bytes, and
  // its ETag follows the usual rule over no digests: the MD5 of nothing, then "-0".
  auto empty = chain->CompleteMultipartUpload(ctx_, photos_, "parts", *upload, {}, {});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->ETag, md5Hex("") + "-0");
  EXPECT_EQ(get(photos_, "parts").value_or("<error>"), "");
}

// A body that fails its own checks is the upload's failure, not the cache's:
// the cluster would report it as a failure of every node.
TEST_F(ChainTest, AnUploadThatFailsItsChecksFailsWithTheirError) {
  // Declares the MD5 of another body, so the mismatch is known only once all bytes have been read,
  // in the middle of the cache's write. The error type must survive the way up, because the caller
  // tells a bad upload from a storage fault by it.
  Upload wrongMD5("hello", -2, md5Hex("other"));
  auto put = writes()->PutObject(ctx_, photos_, "k", *wrongMD5, {});
  ASSERT_FALSE(put);
  EXPECT_TRUE(errors::As<hash::BadDigest>(put.error())) << put.error().Message();
  // The same for a part and its SHA-256, since parts take a different path through the chain.
  Upload wrongSHA("hello", -2, "", encoding::HexEncode(digest::SHA256("other")));
  auto upload = writes()->NewMultipartUpload(ctx_, photos_, "parts", {});
  ASSERT_TRUE(upload) << upload.error().Message();
  auto part = writes()->PutObjectPart(ctx_, photos_, "parts", *upload, 1, *wrongSHA,
                                      {.Rollbacks = std::make_shared<cmd::Rollbacker>()});
  ASSERT_FALSE(part);
  EXPECT_TRUE(errors::As<hash::SHA256Mismatch>(part.error())) << part.error().Message();
}

// The handlers hand a part no undo list: a part that fails after it was
// stored still leaves the cache.
TEST_F(ChainTest, AFailedPartLeavesNothingInTheCache) {
  auto router = routing_->NewWriteBackCacheBackendRouter(ctx_);
  ASSERT_TRUE(router) << router.error().Message();
  auto below = std::make_shared<failAfterStore>(NewRouterLayer(*router));
  auto chain = std::make_shared<registryMiddleware>(below, *reg_, routes_.env_.bridge);
  auto upload = chain->NewMultipartUpload(ctx_, photos_, "failed-part", {});
  ASSERT_TRUE(upload) << upload.error().Message();
  Upload up(pattern(100, 9));
  // The options are empty, so there is no Rollbacks list to undo the stored part; the chain has to
  // remove it by itself.
  EXPECT_FALSE(chain->PutObjectPart(ctx_, photos_, "failed-part", *upload, 1, *up, {}));
  // Proves that the part did reach the cache. Without this, the failed read below could simply
  // mean that nothing was ever written.
  ASSERT_EQ(below->keys().size(), 1u);
  EXPECT_FALSE(cluster_.client->Read(ctx_, *UUID::Parse(below->keys()[0]), {0, -1})) << "the part was orphaned";
  auto parts = reads()->ListObjectParts(ctx_, photos_, "failed-part", *upload, 0, 10, {});
  ASSERT_TRUE(parts) << parts.error().Message();
  EXPECT_TRUE(parts->Parts.empty());
}

// A copy checks its condition on the version it looks up, and another write may land before that
// version is opened. Whatever bytes come out must belong to a version that passed the condition,
// in an unversioned bucket, where the write replaces the row, and in a versioned one, where it
// adds another.
TEST_F(ChainTest, ACopysConditionsHoldForTheVersionItReads) {
  for (const conf::VirtualBucket& vb : {photos_, archive_}) {
    put(vb, "src", "first");
    std::vector<std::string> tested;  // the ETags the condition was run on
    // Sits right below the registry, so "second" is written after the registry has looked up
    // "first" and before any copy of it is opened.
    auto seam = std::make_shared<writeWhileOpening>(bridge::router::NewSegmentLookupBackend(routing_),
                                                    [&] { put(vb, "src", "second"); });
    registryMiddleware chain(seam, *reg_, routes_.env_.bridge);
    // A copy that wants the first version: x-amz-copy-source-if-match.
    const cmd::ObjectOptions ifFirst{.CheckCopyPrecondFn = [&](const cmd::ObjectInfo& oi, const std::string& enc) {
      EXPECT_EQ(enc, "") << "the registry's information, not a store's";
      tested.push_back(oi.ETag);
      return oi.ETag != md5Hex("first");
    }};
    auto r = chain.GetObjectNInfo(ctx_, vb, "src", nullptr, {}, cmd::readLock, ifFirst);
    ASSERT_FALSE(tested.empty()) << vb.Name;
    EXPECT_EQ(tested.front(), md5Hex("first")) << vb.Name;
    // Two outcomes are right: the bytes of "first", or a refusal after the condition was tested on
    // "second". What must not happen is a success that delivers "second".
    if (r) {
      // Read through the instance of the version checked: its bytes.
      EXPECT_EQ((*r)->ObjInfo.ETag, md5Hex("first")) << vb.Name;
      EXPECT_EQ(io::ReadAll(**r).value_or("<error>"), "first") << vb.Name;
    } else {
      // Or that instance is gone: the version read next fails the condition.
      EXPECT_NE(errors::As<cmd::PreConditionFailed>(r.error()), nullptr) << vb.Name << ": " << r.error().Message();
      EXPECT_EQ(tested.back(), md5Hex("second")) << vb.Name;
    }
    EXPECT_EQ(get(vb, "src").value_or("<error>"), "second") << vb.Name << ": the write landed";

    // A condition that fails reads nothing below.
    bool opened = false;
    auto refused = registryMiddleware(std::make_shared<writeWhileOpening>(
                                          bridge::router::NewSegmentLookupBackend(routing_), [&] { opened = true; }),
                                      *reg_, routes_.env_.bridge)
                       .GetObjectNInfo(ctx_, vb, "src", nullptr, {}, cmd::readLock, ifFirst);
    ASSERT_FALSE(refused) << vb.Name;
    EXPECT_NE(errors::As<cmd::PreConditionFailed>(refused.error()), nullptr) << refused.error().Message();
    EXPECT_FALSE(opened) << vb.Name;
  }
}

}  // namespace
}  // namespace vorerero::middleware
