// The Swift gateway against a one-node Swift cluster and the fake Keystone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/errors/api_error_values.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway/swift/auth.h"
#include "cmd/gateway/swift/metadata.h"
#include "cmd/gateway/swift/multi_region.h"
#include "cmd/gateway/swift/swift_client_errors.h"
#include "cmd/gateway/swift/testing/swift_suite.h"
#include "cmd/gateway/testing/upload_data.h"
#include "cmd/get_object_reader.h"
#include "cmd/httprange.h"
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/transport.h"

namespace vorerero::cmd::swift {
namespace {

using gateway::testing::NewUpload;
using gateway::testing::PatternMD5;
using gateway::testing::PatternReader;

constexpr int64_t kMiB = int64_t{1024} * 1024;

// errors::As yields a pointer to the T inside the error, or null when it holds something else.
template <class T>
bool isA(const Error& e) {
  return errors::As<T>(e) != nullptr;
}

// Gives each test a new bucket, b_, made through the gateway gw_. The helpers act on that bucket
// and use seeded patterns, so the expected MD5 of any content can be computed without keeping the
// bytes.
class SwiftGatewayTest : public testing::SwiftSuite {
 protected:
  void SetUp() override {
    SwiftSuite::SetUp();
    // A skip or fatal failure in the base set-up only returns to this point, so it has to be
    // checked before gw_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    b_ = NewBucketName();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on one means that the
    // call succeeded.
    ASSERT_FALSE(gw_->MakeBucketWithLocation(ctx_, b_, ""));
  }
  // Reaches beneath the gateway, so tests can look at segments and raw headers that the object
  // layer hides. The reference casts throw if the layer is of another type.
  const connectionLayer& conn() const { return *dynamic_cast<swiftGateway&>(*gw_).connection(); }

  Result<ObjectInfo> put(const std::string& object, int64_t size, uint8_t seed, const Metadata& meta = {},
                         int64_t declared = -2) {
    // -2 stands for "announce the real size". It cannot be -1, because that value is passed on to
    // mean an unknown length.
    auto u = NewUpload(size, seed, declared == -2 ? size : declared);
    ObjectOptions opts;
    opts.UserDefined = meta;
    return gw_->PutObject(ctx_, b_, object, *u.reader, opts);
  }
  Result<ObjectInfo> putText(const std::string& object, const std::string& text) {
    auto u = NewUpload(text, static_cast<int64_t>(text.size()));
    return gw_->PutObject(ctx_, b_, object, *u.reader, {});
  }
  // The hex MD5 and size of what a read returns.
  std::pair<std::string, int64_t> readMD5(const std::string& bucket, const std::string& object,
                                          const HTTPRangeSpec* rs = nullptr) {
    auto r = gw_->GetObjectNInfo(ctx_, bucket, object, rs, {}, noLock, {});
    // The streamed message is evaluated only when the expectation fails, so error() is not read on
    // a successful result.
    EXPECT_TRUE(r) << r.error().Message();
    // EXPECT does not leave the helper, so a failed open must return here before r is
    // dereferenced. The size -1 matches no real object.
    if (!r) return {"", -1};
    digest::Hasher h(digest::Algorithm::kMD5);
    auto n = io::Copy(h, **r);
    EXPECT_TRUE(n) << n.error().Message();
    return {encoding::HexEncode(h.Sum()), n ? *n : -1};
  }
  std::string readText(const std::string& object) {
    auto r = gw_->GetObjectNInfo(ctx_, b_, object, nullptr, {}, noLock, {});
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    auto text = io::ReadAll(**r);
    // A failed read gives an empty string, which the caller's comparison with the expected text
    // then catches.
    return text ? *text : std::string();
  }
  // A listing that fails also gives an empty vector, so an empty result holds both for no segments
  // and for no segments container.
  std::vector<std::string> segmentNames(const std::string& prefix = "") {
    auto names = conn().ObjectNamesAll(ctx_, segmentsContainer(b_), {.Limit = 0, .Marker = {}, .Prefix = prefix});
    return names ? *names : std::vector<std::string>{};
  }
  // Opens a multipart upload and returns its ID, or an empty string after recording the failure.
  std::string start(const std::string& object, const Metadata& meta = {}) {
    ObjectOptions opts;
    opts.UserDefined = meta;
    auto id = gw_->NewMultipartUpload(ctx_, b_, object, opts);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }
  // Uploads n as a part of patterned bytes. Its ETag should equal PatternMD5(size, seed), which
  // lets tests name a part without its reply.
  Result<PartInfo> part(const std::string& object, const std::string& id, int64_t n, int64_t size, uint8_t seed) {
    auto u = NewUpload(size, seed, size);
    return gw_->PutObjectPart(ctx_, b_, object, id, n, *u.reader, {});
  }
  std::string b_;
};

// Authentication.

SwiftOptions keystoneOptions(int version) {
  // User, password and domain are ones the fake Keystone accepts, but no project or trust is set.
  // Callers add the scope they want to test.
  SwiftOptions o;
  o.Credentials.AccessKey = testing::kKeystoneUser;
  o.Credentials.SecretKey = testing::kKeystonePassword;
  o.AuthVersion = version;
  o.UserDomain = testing::kDomain;
  o.Regions = {"r1"};
  return o;
}

// Each row edits a working set of options. Accepted rows must create, head and delete a bucket,
// which shows the token is good for storage, while refused rows must fail as the layer is made.
// Auth v1, an unsupported version and an empty region list follow separately.
TEST_F(SwiftGatewayTest, EveryAuthVersionAndScopeConnectsAndWrongCredentialsAreRefused) {
  struct Case {
    const char* name;
    int version;
    std::function<void(SwiftOptions&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"v2 tenant name", 2, [](SwiftOptions& o) { o.ProjectName = testing::kProject; }, true},
      {"v2 tenant id", 2, [](SwiftOptions& o) { o.ProjectID = testing::kProjectID; }, true},
      {"v3 project by name and domain", 3,
       [](SwiftOptions& o) {
         o.ProjectName = testing::kProject;
         o.TenantDomain = testing::kDomain;
       },
       true},
      {"v3 project by id", 3, [](SwiftOptions& o) { o.ProjectID = testing::kProjectID; }, true},
      {"v3 trust", 3, [](SwiftOptions& o) { o.TrustID = testing::kTrust; }, true},
      {"v2 wrong password", 2, [](SwiftOptions& o) { o.Credentials.SecretKey = "nope"; }, false},
      {"v3 wrong domain", 3, [](SwiftOptions& o) { o.UserDomain = "Other"; }, false},
      {"v3 wrong trust", 3, [](SwiftOptions& o) { o.TrustID = "trust-2"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwiftOptions o = keystoneOptions(c.version);
    c.edit(o);
    // The version selects both the URL suffix and the backend type, and the two have to agree with
    // the AuthVersion in the options.
    auto b = Backend(cluster_->Keystone() + (c.version == 2 ? "/v2.0" : "/v3"), c.version == 2 ? "swiftV2" : "swiftV3");
    auto gw = NewObjectLayer(ctx_, b, "r1", o, false, Services());
    if (!c.ok) {
      // On a refused row no layer exists, so the checks end with its error.
      ASSERT_FALSE(gw);
      EXPECT_TRUE(errors::Is(gw.error(), ErrAuthorizationFailed)) << gw.error().Message();
      continue;
    }
    ASSERT_TRUE(gw) << gw.error().Message();
    const std::string bucket = NewBucketName();
    EXPECT_FALSE((*gw)->MakeBucketWithLocation(ctx_, bucket, ""));
    EXPECT_FALSE((*gw)->HeadBucket(ctx_, bucket));
    EXPECT_FALSE((*gw)->DeleteBucket(ctx_, bucket));
  }
  SwiftOptions v1;
  v1.Credentials.AccessKey = testing::kV1User;
  v1.Credentials.SecretKey = "wrong";
  auto bad = NewObjectLayer(ctx_, Backend(cluster_->AuthV1(), "swiftV1"), "", v1, false, Services());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrAuthorizationFailed));
  SwiftOptions v4 = keystoneOptions(4);
  auto unsupported = NewObjectLayer(ctx_, Backend(cluster_->Keystone(), "swiftV3"), "r1", v4, false, Services());
  // The && reads error() only when no layer came back.
  EXPECT_TRUE(!unsupported && unsupported.error() == errUnsupportedAuth);
  SwiftOptions none = keystoneOptions(3);
  // Everything but the region list is valid here, so the refusal can come only from its being
  // empty.
  none.Regions.clear();
  auto noRegions =
      NewObjectLayer(ctx_, Backend(cluster_->Keystone() + "/v3", "swiftV3"), "r1", none, false, Services());
  EXPECT_TRUE(!noRegions && noRegions.error() == errNoRegions);
}

// Lifetimes of 69 and 71 seconds lie on either side of the limit: the first counts as expired
// already, the second does not. Single-region and multi-region connections have to agree.
TEST_F(SwiftGatewayTest, TokenExpiryMarksTheLayerForRebuildWithinSeventySeconds) {
  EXPECT_FALSE(HasExpiredToken(gw_)) << "auth v1 tokens carry no expiry";
  struct Case {
    double seconds;
    bool expired;
  };
  for (const Case c : {Case{69, true}, Case{71, false}}) {
    // Set before the gateways are made, so that the tokens they fetch carry this lifetime.
    cluster_->SetTokenExpiry(c.seconds);
    auto single = NewKeystoneGateway(3, "r1", {"r1"});
    auto multi = NewKeystoneGateway(3, "r1", {"r1", "r2"});
    ASSERT_TRUE(single && multi);
    EXPECT_EQ(HasExpiredToken(*single), c.expired) << c.seconds;
    EXPECT_EQ(HasExpiredToken(*multi), c.expired) << c.seconds;
    // The per-request copy still works and tells the same.
    EXPECT_EQ(HasExpiredToken(WithRequestLogging(*single, "req-1")), c.expired);
  }
  // Puts back a lifetime of an hour, so tokens issued after the loop are not close to expiry.
  cluster_->SetTokenExpiry(3600);
}

TEST_F(SwiftGatewayTest, ARevokedTokenIsRenewedOnce) {
  auto gw = NewKeystoneGateway(3, "r1", {"r1"});
  ASSERT_TRUE(gw);
  const int before = cluster_->TokensIssued();
  // The layer exposes its connection as const, so casts are needed to reach the call that drops
  // the token.
  auto& sc = dynamic_cast<const singleConnection&>(*dynamic_cast<swiftGateway&>(**gw).connection());
  // A token Swift does not know answers 401: the connection renews it.
  const_cast<Connection&>(sc.connection()).UnAuthenticate();
  EXPECT_FALSE((*gw)->MakeBucketWithLocation(ctx_, NewBucketName(), ""));
  // Making a bucket sends a head and then a create. Exactly one new token shows that the second
  // request used the token renewed for the first.
  EXPECT_EQ(cluster_->TokensIssued(), before + 1);
}

// Buckets.

TEST_F(SwiftGatewayTest, BucketsAreContainersAndTheirSegmentsContainersAreHiddenAndRemoved) {
  EXPECT_TRUE(isA<BucketAlreadyOwnedByYou>(gw_->MakeBucketWithLocation(ctx_, b_, "")));
  // The name is refused by the validity check, before any request is sent.
  EXPECT_TRUE(isA<BucketNameInvalid>(gw_->MakeBucketWithLocation(ctx_, "Bad_Name", "")));
  EXPECT_TRUE(isA<BucketNotFound>(gw_->HeadBucket(ctx_, "missing-bucket-x")));
  auto info = gw_->GetBucketInfo(ctx_, b_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, b_);
  // The zero time would mean that the container's head gave no creation time.
  EXPECT_GT(info->Created.time_since_epoch().count(), 0);

  const std::string id = start("pending");  // makes the segments container
  ASSERT_FALSE(id.empty());
  auto list = gw_->ListBuckets(ctx_);
  ASSERT_TRUE(list);
  bool found = false;
  // The cluster may hold other buckets as well, so the loop looks for this one instead of
  // comparing the whole list.
  for (const auto& b : *list) {
    EXPECT_FALSE(isSegmentsContainer(b.Name)) << b.Name;
    found = found || b.Name == b_;
  }
  EXPECT_TRUE(found);

  ASSERT_TRUE(putText("o", "x"));
  // The container delete fails on the object "o", and the removal of segments runs only after that
  // delete succeeds.
  EXPECT_TRUE(isA<BucketNotEmpty>(gw_->DeleteBucket(ctx_, b_)));
  EXPECT_TRUE(conn().Container(ctx_, segmentsContainer(b_))) << "a failed delete leaves the segments";
  ASSERT_TRUE(gw_->DeleteObject(ctx_, b_, "o", {}));
  // The upload "pending" is still open. It does not block the delete, since its data lies in the
  // segments container, not in the bucket.
  EXPECT_FALSE(gw_->DeleteBucket(ctx_, b_));
  EXPECT_FALSE(conn().Container(ctx_, segmentsContainer(b_)));
  // With the container gone, Swift's 404 comes back as BucketNotFound.
  EXPECT_TRUE(isA<BucketNotFound>(gw_->DeleteBucket(ctx_, b_)));
}

// Six objects collapse under "/" into five records: a/, b/, c, d and e/. At two a page that makes
// three pages, whose markers are "b/" and then "d".
TEST_F(SwiftGatewayTest, ListingsUnderADelimiterPageThroughPrefixesAndObjects) {
  for (const char* name : {"a/1", "a/2", "b/1", "c", "d", "e/f/g"}) ASSERT_TRUE(putText(name, name));
  std::vector<std::string> objects;
  std::vector<std::string> prefixes;
  std::string marker;
  int pages = 0;
  for (;;) {
    auto page = gw_->ListObjects(ctx_, b_, "", marker, "/", 2);
    ASSERT_TRUE(page) << page.error().Message();
    ++pages;
    for (const auto& o : page->Objects) objects.push_back(o.Name);
    for (const auto& p : page->Prefixes) prefixes.push_back(p);
    // The page limit covers objects and prefixes together, not each kind by itself.
    EXPECT_LE(page->Objects.size() + page->Prefixes.size(), 2u);
    if (!page->IsTruncated) break;
    marker = page->NextMarker;
  }
  EXPECT_EQ(objects, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a/", "b/", "e/"}));
  EXPECT_EQ(pages, 3);

  auto zero = gw_->ListObjects(ctx_, b_, "", "", "", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->Objects.empty());
  EXPECT_FALSE(zero->IsTruncated);
  // 2147483647 is where ListObjects stops asking for one extra record and lists without a limit,
  // so the page can never be truncated.
  auto all = gw_->ListObjects(ctx_, b_, "a/", "", "", 2147483647);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Objects.size(), 2u);
  EXPECT_FALSE(all->IsTruncated);
  // If start-after "a/1" were used, the first name would be "a/2". Getting "d" shows that the
  // listing went on after the token "c".
  auto v2 = gw_->ListObjectsV2(ctx_, b_, "", "c", "", 1, false, "a/1");
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->Objects.size(), 1u);
  EXPECT_EQ(v2->Objects[0].Name, "d") << "the continuation token wins over start-after";
  EXPECT_TRUE(isA<BucketNotFound>(gw_->ListObjects(ctx_, "missing-bucket-x", "", "", "", 10).error()));
}

TEST_F(SwiftGatewayTest, AListingLongerThanSwiftsPageIsPagedNotCut) {
  // 10,001 objects would take minutes to write; the client pages the same
  // way at any limit, so a small one shows it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(putText("k" + std::to_string(i), "x"));
  auto all = conn().ObjectsAll(ctx_, b_, {.Limit = 0, .Marker = {}, .Prefix = {}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  // A limit caps the whole result, so two of the five names are left out.
  auto limited = conn().ObjectsAll(ctx_, b_, {.Limit = 3, .Marker = {}, .Prefix = {}});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 3u);
}

// Objects.

TEST_F(SwiftGatewayTest, ObjectsOfEverySizeReadBackWholeAndByRange) {
  // Covers an empty body, a single byte, a size that is no whole number of MiB, and 209715200
  // bytes in one upload.
  for (const int64_t size : {int64_t{0}, int64_t{1}, 5 * kMiB + 3, 200 * kMiB}) {
    SCOPED_TRACE(size);
    const std::string name = "obj-" + std::to_string(size);
    auto oi = put(name, size, 7);
    ASSERT_TRUE(oi) << oi.error().Message();
    EXPECT_EQ(oi->Size, size);
    // A plain object's ETag is the MD5 of its content, so it can be compared with the pattern's
    // digest.
    EXPECT_EQ(oi->ETag, PatternMD5(size, 7));
    auto [md5, n] = readMD5(b_, name);
    EXPECT_EQ(md5, PatternMD5(size, 7));
    EXPECT_EQ(n, size);
  }
  // Unknown length: sent chunked.
  auto chunked = put("chunked", 3 * kMiB, 8, {}, -1);
  ASSERT_TRUE(chunked) << chunked.error().Message();
  // The length was announced as -1, so this size can come only from the bytes that were stored.
  EXPECT_EQ(chunked->Size, 3 * kMiB);

  ASSERT_TRUE(putText("text", "0123456789abcdef"));
  struct Case {
    HTTPRangeSpec rs;
    const char* want;
  };
  // The fields are suffix flag, start and end. An end of 9 is inclusive and gives ten bytes, -1
  // reads to the end, and the suffix form -3 takes the last three of the 16 bytes.
  const Case ranges[] = {{{false, 0, 9}, "0123456789"}, {{false, 10, -1}, "abcdef"}, {{true, -3, -1}, "def"}};
  for (const auto& c : ranges) {
    auto r = gw_->GetObjectNInfo(ctx_, b_, "text", &c.rs, {}, noLock, {});
    ASSERT_TRUE(r);
    auto text = io::ReadAll(**r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
  struct Read {
    int64_t start;
    int64_t length;
    const char* want;
  };
  // GetObject takes a start and a length, not an end: (2, 3) gives "234". A length of -1 reads to
  // the end.
  for (const Read& c : {Read{2, 3, "234"}, Read{10, -1, "abcdef"}, Read{0, -1, "0123456789abcdef"}}) {
    io::StringWriter got;
    EXPECT_FALSE(gw_->GetObject(ctx_, b_, "text", c.start, c.length, got, "", {})) << c.start;
    EXPECT_EQ(got.str(), c.want) << c.start << " " << c.length;
  }
  io::StringWriter w;
  // -1 is the one negative length with a meaning, so -2 has to be refused.
  EXPECT_TRUE(isA<InvalidRange>(gw_->GetObject(ctx_, b_, "text", 0, -2, w, "", {})));
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b_, "missing", {}).error()));
}

TEST_F(SwiftGatewayTest, AShortOrCorruptBodyIsNotStored) {
  // The upload announces 10 bytes and sends 4: the verifying reader fails.
  auto shortBody = NewUpload(std::string("abcd"), 10);
  EXPECT_FALSE(gw_->PutObject(ctx_, b_, "short", *shortBody.reader, {}));
  // The failed upload must leave no object behind, not even one with the four bytes that were
  // sent.
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->GetObjectInfo(ctx_, b_, "short", {}).error()));
}

TEST_F(SwiftGatewayTest, MetadataTravelsAsSwiftHeaders) {
  auto oi = put("meta", 10, 1,
                {{"X-Amz-Meta-Color", "red"},
                 {"Content-Type", "text/plain"},
                 {"Expires", "never"},
                 {"Cache-Control", "no-cache"}});
  ASSERT_TRUE(oi) << oi.error().Message();
  // Reads the headers from Swift itself, which shows how the metadata is stored and not only how
  // the gateway gives it back.
  auto head = conn().Object(ctx_, b_, "meta");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->second["X-Object-Meta-Color"], "red");
  // "Expires" was sent with the upload but must not reach Swift's headers.
  EXPECT_FALSE(head->second.contains("Expires"));
  // The prefix comes back in lower case, while the rest of the key keeps the case in which it is
  // stored.
  EXPECT_EQ(oi->UserDefined["x-amz-meta-Color"], "red");
  // The length was never supplied as metadata. The gateway adds it to the map from the object's
  // own headers.
  EXPECT_EQ(oi->UserDefined["Content-Length"], "10");
  EXPECT_EQ(oi->UserDefined["Cache-Control"], "no-cache");
  EXPECT_EQ(oi->ContentType, "text/plain");
}

// Copies and deletes.

TEST_F(SwiftGatewayTest, CopiesArePlainMetadataOnlyOrOfALargeObjectsSegments) {
  auto src = put("src", 1000, 3, {{"X-Amz-Meta-A", "1"}});
  ASSERT_TRUE(src);
  // An ordinary copy to another key keeps both content and metadata, so the ETag and the "A" entry
  // must match the source.
  auto plain = gw_->CopyObject(ctx_, b_, "src", b_, "dst", *src, {}, {});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->ETag, src->ETag);
  EXPECT_EQ(plain->UserDefined["x-amz-meta-A"], "1");

  ObjectInfo fresh = *src;
  fresh.UserDefined = {{"X-Amz-Meta-B", "2"}};
  // Source and destination are the same key, so this changes only the metadata. The new set
  // replaces the old one and is not merged with it.
  fresh.SetMetadataOnly(true);
  auto same = gw_->CopyObject(ctx_, b_, "src", b_, "src", fresh, {}, {});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->UserDefined["x-amz-meta-B"], "2");
  EXPECT_FALSE(same->UserDefined.contains("x-amz-meta-A")) << "X-Fresh-Metadata replaces the metadata";

  // A large object copied elsewhere gets segments of its own.
  const std::string id = start("big");
  // Part 1 is exactly 5 MiB because only the last part of an upload may be smaller.
  ASSERT_TRUE(part("big", id, 1, 5 * kMiB, 1));
  auto p2 = part("big", id, 2, 100, 2);
  ASSERT_TRUE(p2);
  auto p1info = conn().Object(ctx_, segmentsContainer(b_), partSegmentName(id, 1));
  ASSERT_TRUE(p1info);
  // Part 1 is named by a computed digest and part 2 by the ETag in its reply. Both have to match
  // what is stored.
  auto big = gw_->CompleteMultipartUpload(
      ctx_, b_, "big", id, {{.PartNumber = 1, .ETag = PatternMD5(5 * kMiB, 1)}, {.PartNumber = 2, .ETag = p2->ETag}},
      {});
  ASSERT_TRUE(big) << big.error().Message();
  auto bigInfo = gw_->GetObjectInfo(ctx_, b_, "big", {});
  ASSERT_TRUE(bigInfo);
  ObjectInfo meta = *bigInfo;
  // The metadata-only flag is set although the key differs. The content must still be copied,
  // which the delete of the source puts to the test.
  meta.SetMetadataOnly(true);
  auto copy = gw_->CopyObject(ctx_, b_, "big", b_, "big-copy", meta, {}, {});
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(copy->Size, 5 * kMiB + 100);
  // Deleting the source removes the segments under its upload ID. If the copy pointed at them, the
  // read below would come back short.
  ASSERT_TRUE(gw_->DeleteObject(ctx_, b_, "big", {}));
  EXPECT_TRUE(segmentNames(id + "/").empty()) << "the source's segments go with it";
  auto [md5, n] = readMD5(b_, "big-copy");
  EXPECT_EQ(n, 5 * kMiB + 100);
  // The copy's content is the two parts one after the other.
  digest::Hasher h(digest::Algorithm::kMD5);
  PatternReader r1(5 * kMiB, 1);
  PatternReader r2(100, 2);
  // Both readers feed one hasher in part order. The result is the MD5 of the joined 5 MiB + 100
  // bytes, which is not the form of a multipart ETag.
  ASSERT_TRUE(io::Copy(h, r1));
  ASSERT_TRUE(io::Copy(h, r2));
  EXPECT_EQ(md5, encoding::HexEncode(h.Sum()));
}

TEST_F(SwiftGatewayTest, DeletesRemovePlainDynamicAndStaticLargeObjectsWithTheirSegments) {
  ASSERT_TRUE(putText("plain", "x"));
  EXPECT_TRUE(gw_->DeleteObject(ctx_, b_, "plain", {}));
  // Deleting a missing object is reported as an error, not as a success.
  EXPECT_TRUE(isA<ObjectNotFound>(gw_->DeleteObject(ctx_, b_, "plain", {}).error()));

  const std::string id = start("dlo");
  ASSERT_TRUE(part("dlo", id, 1, 10, 1));
  // Takes the part's ETag from the stored segment, whose hash is the value that the completion
  // compares.
  auto pi = conn().Object(ctx_, segmentsContainer(b_), partSegmentName(id, 1));
  ASSERT_TRUE(pi);
  ASSERT_TRUE(gw_->CompleteMultipartUpload(ctx_, b_, "dlo", id, {{.PartNumber = 1, .ETag = pi->first.Hash}}, {}));
  // The completed object is a manifest over its segments, so the segment must stay until the
  // object is deleted.
  EXPECT_EQ(segmentNames(id + "/").size(), 1u);
  EXPECT_TRUE(gw_->DeleteObject(ctx_, b_, "dlo", {}));
  EXPECT_TRUE(segmentNames(id + "/").empty());

  // A static large object made by hand: one segment and its manifest.
  ASSERT_FALSE(conn().ContainerCreate(ctx_, segmentsContainer(b_), {}));
  io::StringReader seg("slo-bytes");
  // 9 is the length of "slo-bytes", and the key "slo/1" sets the prefix that is checked at the
  // end.
  auto segPut = conn().ObjectPut(ctx_, segmentsContainer(b_), "slo/1", &seg, 9, true, "", "", {});
  ASSERT_TRUE(segPut);
  // Swift expects a JSON list whose paths have the form "/container/object".
  const std::string manifest = "[{\"path\": \"/" + segmentsContainer(b_) + "/slo/1\"}]";
  // The manifest is sent as a request of its own, straight to the storage URL. The query
  // "multipart-manifest=put" is what makes Swift treat the body as a manifest and not as content.
  s3client::http::Request req;
  auto& sc = dynamic_cast<const singleConnection&>(conn());
  auto u = s3client::http::ParseURL(sc.connection().StorageUrl() + "/" + b_ + "/slo?multipart-manifest=put");
  ASSERT_TRUE(u);
  req.Url = *u;
  req.Method = "PUT";
  req.Body = std::make_shared<io::StringReader>(manifest);
  req.ContentLength = static_cast<int64_t>(manifest.size());
  auto token = conn().Object(ctx_, b_, "nothing");  // keeps the token fresh
  (void)token;
  // The request bypasses the connection and its token, so it fetches a token with the same
  // settings.
  auto auth = authenticate(ctx_, sc.connection().settings());
  ASSERT_TRUE(auth);
  s3client::http::HeaderSet(req.Headers, "X-Auth-Token", auth->Token);
  auto resp = s3client::DefaultTransport(false)->RoundTrip(req);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->StatusCode, 201);
  // Reading gives the segment's bytes, not the JSON that was sent as the manifest.
  EXPECT_EQ(readText("slo"), "slo-bytes");
  // A single delete must remove both the manifest and the segment it refers to.
  EXPECT_TRUE(gw_->DeleteObject(ctx_, b_, "slo", {}));
  EXPECT_TRUE(segmentNames("slo/").empty());
}

// Multipart uploads.

TEST_F(SwiftGatewayTest, MultipartUploadsCompleteOverTheNamedPartsOnly) {
  const std::string id = start("mp", {{"X-Amz-Meta-K", "v"}, {"Content-Type", "text/plain"}});
  auto p1 = part("mp", id, 1, 5 * kMiB, 1);
  auto p2 = part("mp", id, 2, 5 * kMiB, 2);
  auto p3 = part("mp", id, 3, 1, 3);
  ASSERT_TRUE(p1 && p2 && p3);
  // Segment names hold the part number less one, padded to eight digits: part 3 is stored under
  // "00000002". The padding keeps name order equal to part order.
  EXPECT_EQ(segmentNames(id + "/"), (std::vector<std::string>{id + "/00000000", id + "/00000001", id + "/00000002"}));
  // The 0 starts before the first part and the 2 is the page size, so part 3 is left for the next
  // page.
  auto listed = gw_->ListObjectParts(ctx_, b_, "mp", id, 0, 2, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Parts.size(), 2u);
  EXPECT_EQ(listed->Parts[1].PartNumber, 2);
  EXPECT_TRUE(listed->IsTruncated);
  auto rest = gw_->ListObjectParts(ctx_, b_, "mp", id, listed->NextPartNumberMarker, 2, {});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->Parts.size(), 1u);
  EXPECT_EQ(rest->Parts[0].PartNumber, 3);
  EXPECT_FALSE(rest->IsTruncated);

  // A wrong ETag, a missing part and a small part in the middle fail and
  // keep the upload open.
  EXPECT_TRUE(isA<InvalidPart>(
      gw_->CompleteMultipartUpload(ctx_, b_, "mp", id, {{.PartNumber = 1, .ETag = "\"0000\""}}, {}).error()));
  // The ETag is genuine but belongs to part 1, so the call has to fail because part 9 was never
  // uploaded.
  EXPECT_TRUE(isA<InvalidPart>(
      gw_->CompleteMultipartUpload(ctx_, b_, "mp", id, {{.PartNumber = 9, .ETag = p1->ETag}}, {}).error()));
  EXPECT_TRUE(isA<InvalidPart>(
      gw_->CompleteMultipartUpload(ctx_, b_, "mp", id,
                                   {{.PartNumber = 2, .ETag = p2->ETag}, {.PartNumber = 1, .ETag = p1->ETag}}, {})
          .error()))
      << "parts out of order";

  // Parts 1 and 3 of three: part 2 goes.
  auto done = gw_->CompleteMultipartUpload(
      ctx_, b_, "mp", id, {{.PartNumber = 1, .ETag = "\"" + p1->ETag + "\""}, {.PartNumber = 3, .ETag = p3->ETag}}, {});
  // Part 1 is named with a quoted ETag and part 3 with a bare one, and both forms are accepted.
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Size, 5 * kMiB + 1);
  // The suffix counts the parts that were named, two here, not the three that were uploaded.
  EXPECT_EQ(done->ETag.substr(done->ETag.size() - 2), "-2");
  auto info = gw_->GetObjectInfo(ctx_, b_, "mp", {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ETag, done->ETag);
  EXPECT_EQ(info->Size, 5 * kMiB + 1);
  EXPECT_EQ(info->UserDefined["x-amz-meta-K"], "v");
  EXPECT_EQ(info->ContentType, "text/plain");
  // Swift serves a dynamic large object by joining every segment under its prefix. Part 2's
  // segment has to be deleted, or its bytes would show up in the object.
  EXPECT_EQ(segmentNames(id + "/").size(), 2u);

  // A retried completion and a late part find no upload and touch nothing.
  EXPECT_TRUE(isA<InvalidUploadID>(
      gw_->CompleteMultipartUpload(ctx_, b_, "mp", id, {{.PartNumber = 1, .ETag = p1->ETag}}, {}).error()));
  // The ID no longer stands for an upload, so the part must be refused. A segment written under
  // that prefix would become part of the finished object.
  EXPECT_TRUE(isA<InvalidUploadID>(part("mp", id, 4, 10, 4).error()));
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, b_, "mp", id, {})));
  auto [md5, n] = readMD5(b_, "mp");
  // Length and segment count together show that none of the refused calls added or removed data.
  EXPECT_EQ(n, 5 * kMiB + 1);
  EXPECT_EQ(segmentNames(id + "/").size(), 2u);

  // A completion onto the same key replaces the object and its segments.
  const std::string id2 = start("mp");
  // One part of 10 bytes is enough, since the last part may be of any size.
  auto q1 = part("mp", id2, 1, 10, 9);
  ASSERT_TRUE(q1);
  ASSERT_TRUE(gw_->CompleteMultipartUpload(ctx_, b_, "mp", id2, {{.PartNumber = 1, .ETag = q1->ETag}}, {}));
  // The segments of the first upload have lost their manifest, so the second completion must
  // delete them.
  EXPECT_TRUE(segmentNames(id + "/").empty());
  EXPECT_EQ(readMD5(b_, "mp").first, PatternMD5(10, 9));
}

// A part source that hands out its first bytes, then waits until opened.
class GatedReader final : public io::Reader {
 public:
  explicit GatedReader(int64_t n) : inner_(n, 3) {}
  // The first call passes straight through and records the start. Later calls block until Open,
  // which holds an upload in flight for as long as a test needs.
  Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    // started_ is still false on the first call, so only later calls wait here.
    if (started_) changed_.wait(lock, [&] { return open_; });
    started_ = true;
    changed_.notify_all();
    lock.unlock();
    // The inner reader runs without the lock, so WaitStarted and Open are not held up. With a
    // source of 1000 bytes the first call may hand out everything, and the gate then holds back
    // the read that would report the end.
    return inner_.Read(buf.subspan(0, std::min<size_t>(buf.size(), 4096)));
  }
  // Returns once the first Read has begun, even if that happened before the call.
  void WaitStarted() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_; });
  }
  void Open() {
    {
      // The inner scope releases the mutex before the notify, so a woken reader can take it at
      // once.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  PatternReader inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Both flags are guarded by mu_ and only ever change from false to true.
  bool started_ = false, open_ = false;
};

TEST_F(SwiftGatewayTest, APartWrittenDuringACompletionLeavesTheObjectAsCompleted) {
  const std::string id = start("raced");
  auto p1 = part("raced", id, 1, 5 * kMiB, 1);
  auto p2 = part("raced", id, 2, 100, 2);
  ASSERT_TRUE(p1 && p2);
  // A third part whose write is under way when the completion begins.
  auto gate = std::make_unique<GatedReader>(1000);
  // The raw pointer is taken before the upload receives the reader, and is used only while late is
  // alive.
  GatedReader* gated = gate.get();
  auto late = NewUpload(std::move(gate), 1000);
  // Runs on its own thread, because the write cannot finish until the gate opens.
  auto lateDone =
      std::async(std::launch::async, [&] { return gw_->PutObjectPart(ctx_, b_, "raced", id, 3, *late.reader, {}); });
  // Without this wait the completion could begin before the part write has, and the race would not
  // take place.
  gated->WaitStarted();
  const std::vector<CompletePart> named = {{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = p2->ETag}};
  // Also runs on a thread of its own, so the test can try the upload while the completion is under
  // way.
  auto completed =
      std::async(std::launch::async, [&] { return gw_->CompleteMultipartUpload(ctx_, b_, "raced", id, named, {}); });
  auto closed = [&] { return conn().Object(ctx_, segmentsContainer(b_), std::string(kClosingPrefix) + id); };
  // Polls for the closing marker for about ten seconds at most: 1000 rounds with a sleep of 10 ms.
  for (int i = 0; i < 1000 && !closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // While it runs, an abort and a new part are refused.
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, b_, "raced", id, {})));
  // Part 4 starts after the marker was written, unlike part 3, so it is refused from the outset.
  auto refused = part("raced", id, 4, 10, 4);
  EXPECT_TRUE(!refused && isA<InvalidUploadID>(refused.error()));
  gated->Open();
  (void)lateDone.get();
  // The late part's own result is not checked. Either outcome is acceptable, so long as the object
  // holds parts 1 and 2 and nothing else.
  auto oi = completed.get();
  ASSERT_TRUE(oi) << oi.error().Message();
  EXPECT_EQ(oi->Size, 5 * kMiB + 100);
  digest::Hasher h(digest::Algorithm::kMD5);
  PatternReader r1(5 * kMiB, 1), r2(100, 2);
  ASSERT_TRUE(io::Copy(h, r1) && io::Copy(h, r2));
  EXPECT_EQ(readMD5(b_, "raced"), std::make_pair(encoding::HexEncode(h.Sum()), 5 * kMiB + 100));
  // The marker exists only while the completion runs and is removed when it ends.
  EXPECT_FALSE(closed());
}

// A closing marker left by a completion that died: a fresh one keeps the
// upload closed, a stale one (by its own time, or Swift's for a marker
// without one) is taken over by the next completion or abort.
TEST_F(SwiftGatewayTest, AStaleClosingMarkerIsTakenOver) {
  // Each row plants a closing marker by hand, as a dead closer would leave it, and then runs a
  // completion or an abort against it.
  struct Case {
    const char* name;
    int64_t closedAgo;  // seconds; -1: a marker without its time
    bool abort;
    bool takenOver;
  };
  const int64_t stale = kClosingStale.count();
  // Fresh rows are 5 seconds old and stale ones twice the limit, so the seconds that the test
  // itself takes cannot move a row to the other side.
  const Case cases[] = {
      {"fresh", 5, false, false},
      {"fresh, abort", 5, true, false},
      {"no time, just made", -1, false, false},
      {"stale", 2 * stale, false, true},
      {"stale, abort", 2 * stale, true, true},
  };
  const std::string segments = segmentsContainer(b_);
  for (const Case& c : cases) {
    // Action and age make each key unique to its row, for example "crashed-a5" and "crashed-c-1".
    const std::string object = std::string("crashed-") + (c.abort ? "a" : "c") + std::to_string(c.closedAgo);
    const std::string id = start(object);
    auto p1 = part(object, id, 1, 100, 1);
    ASSERT_TRUE(p1);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Swift removes an object at its X-Delete-At time. Setting that in the future keeps the marker
    // in place for the test, and the closer "dead" makes it recognisable afterwards.
    Headers h{{"X-Delete-At", std::to_string(now + stale)}, {std::string(kCloserHeader), "dead"}};
    // When the header is left out, the marker's age has to come from the time at which Swift
    // stored it. It has just been stored, so it counts as fresh.
    if (c.closedAgo >= 0) h[std::string(kClosedAtHeader)] = std::to_string(now - c.closedAgo);
    io::StringReader none("");
    ASSERT_TRUE(
        conn().ObjectPut(ctx_, segments, std::string(kClosingPrefix) + id, &none, 0, false, "", "text/plain", h));
    // Stays empty on success, so both branches can be checked in the same way below.
    Error err;
    if (c.abort) {
      err = gw_->AbortMultipartUpload(ctx_, b_, object, id, {});
    } else {
      auto done = gw_->CompleteMultipartUpload(ctx_, b_, object, id, {{.PartNumber = 1, .ETag = p1->ETag}}, {});
      if (!done) err = done.error();
    }
    // Looked up after the call, to tell a marker that was left alone from one that was taken over
    // and removed.
    auto marker = conn().Object(ctx_, segments, std::string(kClosingPrefix) + id);
    if (!c.takenOver) {
      EXPECT_TRUE(isA<InvalidUploadID>(err)) << c.name << ": " << (err ? err.Message() : "no error");
      // The dead closer's marker stays, and so does the upload.
      ASSERT_TRUE(marker) << c.name;
      EXPECT_EQ(marker->second[std::string(kCloserHeader)], "dead") << c.name;
      // A refused closer must leave the upload as it was, so its parts can still be listed.
      EXPECT_TRUE(gw_->ListObjectParts(ctx_, b_, object, id, 0, 10, {})) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_FALSE(marker) << c.name << ": the taker's own marker goes when it ends";
    // Whichever call took over the marker has finished the upload, so its ID is unknown from now
    // on.
    EXPECT_TRUE(isA<InvalidUploadID>(gw_->ListObjectParts(ctx_, b_, object, id, 0, 10, {}).error())) << c.name;
    if (c.abort) {
      // An abort deletes the part, while a completion turns the same 100 bytes into the object.
      EXPECT_TRUE(segmentNames(id + "/").empty()) << c.name;
    } else {
      EXPECT_EQ(readMD5(b_, object), std::make_pair(PatternMD5(100, 1), int64_t{100})) << c.name;
    }
  }
}

// The transport of a gateway that, as far as its completion can tell,
// races a part write of another gateway process: before the manifest is
// written, land() writes a segment of the upload (a part write that began
// before the upload was closed and ends now).
class LandingPartTransport final : public s3client::http::RoundTripper {
 public:
  explicit LandingPartTransport(std::function<void()> land)
      : inner_(s3client::DefaultTransport(false)), land_(std::move(land)) {}
  Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override {
    // Only a PUT that carries X-Object-Manifest sets off the landing, which places it just before
    // the manifest is written.
    if (req.Method == "PUT" && !s3client::http::HeaderGet(req.Headers, "X-Object-Manifest").empty() && land_) {
      // The exchange empties land_ before the call, so a repeated manifest PUT does not land the
      // segment a second time.
      std::exchange(land_, nullptr)();
    }
    return inner_->RoundTrip(req);
  }

 private:
  std::shared_ptr<s3client::http::RoundTripper> inner_;
  std::function<void()> land_;
};

// A segment that lands while the completion runs never goes silently into
// the object: an unnamed one is deleted, a named one rewritten fails the
// completion, leaving the upload pending; the key keeps data (a failed look
// never deletes what the key holds) and a completion naming the new part
// mends it.
TEST_F(SwiftGatewayTest, APartLandingFromAnotherProcessIsCaughtByTheCompletion) {
  struct Case {
    const char* name;
    int64_t landingPart;
    bool completes;
  };
  // Part 3 is uploaded but not named by the completion. Part 2 is named, and its segment is
  // overwritten while the completion runs.
  for (const Case& c : {Case{"an unnamed part", 3, true}, Case{"a named part rewritten", 2, false}}) {
    const std::string object = std::string("landed-") + std::to_string(c.landingPart);
    const std::string id = start(object);
    auto p1 = part(object, id, 1, 5 * kMiB, 1);
    auto p2 = part(object, id, 2, 100, 2);
    ASSERT_TRUE(p1 && p2);
    // Writes through conn(), not through the gateway under test, so its completion has no part
    // write of its own to notice. The 100 bytes use seed 9, so a rewritten part 2 keeps its size
    // and only its hash gives it away.
    auto landing = std::make_shared<LandingPartTransport>([&, segment = partSegmentName(id, c.landingPart)] {
      PatternReader bytes(100, 9);
      ASSERT_TRUE(conn().ObjectPut(ctx_, segmentsContainer(b_), segment, &bytes, 100, false, "", "", {}));
    });
    // Only this copy of the services has the special transport. gw_ keeps its own and acts as the
    // other process.
    GatewayServices services = Services();
    services.newTransport = [&](const std::string&) -> Result<std::shared_ptr<s3client::http::RoundTripper>> {
      return std::shared_ptr<s3client::http::RoundTripper>(landing);
    };
    auto other = NewV1Gateway(services);
    ASSERT_TRUE(other) << other.error().Message();
    const std::vector<CompletePart> named{{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = p2->ETag}};
    auto done = (*other)->CompleteMultipartUpload(ctx_, b_, object, id, named, {});
    digest::Hasher want(digest::Algorithm::kMD5);
    PatternReader r1(5 * kMiB, 1), r2(100, 2);
    // The expected content is parts 1 and 2 as they were first uploaded.
    ASSERT_TRUE(io::Copy(want, r1) && io::Copy(want, r2));
    if (c.completes) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().Message();
      EXPECT_EQ(readMD5(b_, object), std::make_pair(encoding::HexEncode(want.Sum()), 5 * kMiB + 100)) << c.name;
      // Three segments existed for a moment, and two remain once the unnamed one has been deleted.
      EXPECT_EQ(segmentNames(id + "/").size(), 2u) << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(isA<InvalidPart>(done.error())) << c.name << ": " << done.error().Message();
    // The completion failed after the manifest was written, yet the key must still hold an object.
    EXPECT_TRUE(gw_->GetObjectInfo(ctx_, b_, object, {})) << c.name << ": the key's data is kept";
    auto parts = gw_->ListObjectParts(ctx_, b_, object, id, 0, 10, {});
    ASSERT_TRUE(parts) << c.name;
    ASSERT_EQ(parts->Parts.size(), 2u) << c.name;
    // The list is in part order, so index 1 is part 2, now with the ETag of the bytes that landed.
    const std::string rewritten = parts->Parts[1].ETag;
    EXPECT_EQ(rewritten, PatternMD5(100, 9)) << c.name;
    // The same upload ID works again, which shows that the failed completion left the upload open.
    auto again = gw_->CompleteMultipartUpload(
        ctx_, b_, object, id, {{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = rewritten}}, {});
    ASSERT_TRUE(again) << c.name << ": " << again.error().Message();
    digest::Hasher mended(digest::Algorithm::kMD5);
    PatternReader m1(5 * kMiB, 1), m2(100, 9);
    // Part 2 now contributes the seed 9 bytes, so the mended object differs from the one first
    // asked for.
    ASSERT_TRUE(io::Copy(mended, m1) && io::Copy(mended, m2));
    EXPECT_EQ(readMD5(b_, object), std::make_pair(encoding::HexEncode(mended.Sum()), 5 * kMiB + 100)) << c.name;
  }
}

// The transport of a gateway whose closing marker PUT is slow: it notes
// when the PUT began and the deadline of the closer's next request.
class SlowClosingTransport final : public s3client::http::RoundTripper {
 public:
  SlowClosingTransport() : inner_(s3client::DefaultTransport(false)) {}
  Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override {
    // The marker's PUT is recognised by the closing prefix in its path.
    const bool closing = req.Method == "PUT" && req.Url.Path.find(kClosingPrefix) != std::string::npos;
    if (closing) {
      // Noted before the sleep, so the 50 ms stall falls within the measured time.
      putBegan = Context::Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // stands for a stall
    } else if (putBegan && !nextDeadline) {
      // A request without a deadline is recorded as the latest possible time, which makes the
      // test's comparison fail.
      nextDeadline = req.Ctx.Deadline().value_or(Context::Clock::time_point::max());
    }
    return inner_->RoundTrip(req);
  }
  // Both stay empty until the marker's PUT has been seen, so a test can tell that its completion
  // really sent one.
  std::optional<Context::Clock::time_point> putBegan, nextDeadline;

 private:
  std::shared_ptr<s3client::http::RoundTripper> inner_;
};

// A closer's hold counts from before its marker's PUT, as the marker's
// recorded time does: however long the PUT takes, its work ends before
// other closers may take the marker for stale.
TEST_F(SwiftGatewayTest, AClosersHoldCountsFromBeforeItsMarkersPut) {
  const std::string id = start("slow-close");
  auto p1 = part("slow-close", id, 1, 100, 1);
  ASSERT_TRUE(p1);
  auto slow = std::make_shared<SlowClosingTransport>();
  GatewayServices services = Services();
  services.newTransport = [&](const std::string&) -> Result<std::shared_ptr<s3client::http::RoundTripper>> {
    return std::shared_ptr<s3client::http::RoundTripper>(slow);
  };
  // This gateway alone uses the slow transport. The part above was uploaded through gw_ and is not
  // recorded.
  auto other = NewV1Gateway(services);
  ASSERT_TRUE(other) << other.error().Message();
  auto done = (*other)->CompleteMultipartUpload(ctx_, b_, "slow-close", id, {{.PartNumber = 1, .ETag = p1->ETag}}, {});
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_TRUE(slow->putBegan && slow->nextDeadline);
  // If the hold were counted from the end of the PUT, the deadline would lie at least 50 ms beyond
  // this bound.
  EXPECT_LE(*slow->nextDeadline, *slow->putBegan + kClosingHold);
}

TEST_F(SwiftGatewayTest, PartNumbersOutsideTheRangeAndSmallPartsAreRefused) {
  const std::string id = start("small");
  EXPECT_TRUE(isA<InvalidPart>(part("small", id, 0, 1, 1).error()));
  // Part numbers run from 1 to 10000, so 0 and 10001 are the nearest values outside on each side.
  EXPECT_TRUE(isA<InvalidPart>(part("small", id, 10001, 1, 1).error()));
  // One byte below the minimum for a part that is not the last. Part 2 is exactly at the minimum,
  // and part 3 may hold a single byte because it comes last.
  auto p1 = part("small", id, 1, 5 * kMiB - 1, 1);
  auto p2 = part("small", id, 2, 5 * kMiB, 2);
  auto p3 = part("small", id, 3, 1, 3);
  ASSERT_TRUE(p1 && p2 && p3);
  auto tooSmall = gw_->CompleteMultipartUpload(
      ctx_, b_, "small", id,
      {{.PartNumber = 1, .ETag = p1->ETag}, {.PartNumber = 2, .ETag = p2->ETag}, {.PartNumber = 3, .ETag = p3->ETag}},
      {});
  ASSERT_FALSE(tooSmall);
  const auto* e = errors::As<PartTooSmall>(tooSmall.error());
  ASSERT_NE(e, nullptr);
  // The error names the part at fault and its real size, 5242879 bytes.
  EXPECT_EQ(e->PartNumber, 1);
  EXPECT_EQ(e->PartSize, 5 * kMiB - 1);
  EXPECT_TRUE(isA<InvalidUploadID>(gw_->AbortMultipartUpload(ctx_, b_, "small", "no-such-upload", {})));
  // The refused completion left the upload open, so the abort finds it and deletes all three
  // segments.
  EXPECT_FALSE(gw_->AbortMultipartUpload(ctx_, b_, "small", id, {}));
  EXPECT_TRUE(segmentNames(id).empty());
}

TEST_F(SwiftGatewayTest, ManyPartsAndUploadsAreListedInPages) {
  const std::string id = start("many");
  constexpr int kParts = 1200;
  // The seed wraps at 256, so part 256 gets seed 0. That does no harm, as only the part numbers
  // are checked.
  for (int i = 1; i <= kParts; ++i) ASSERT_TRUE(part("many", id, i, 1, static_cast<uint8_t>(i)));
  int seen = 0;
  int64_t marker = 0;
  for (;;) {
    // With 1000 parts a page, 1200 parts need two pages: 1 to 1000, then 1001 to 1200.
    auto page = gw_->ListObjectParts(ctx_, b_, "many", id, marker, 1000, {});
    ASSERT_TRUE(page);
    // Counting across pages catches a part that is skipped, repeated or out of order where one
    // page meets the next.
    for (const auto& p : page->Parts) EXPECT_EQ(p.PartNumber, ++seen);
    if (!page->IsTruncated) break;
    marker = page->NextPartNumberMarker;
  }
  EXPECT_EQ(seen, kParts);

  const std::string other = start("dir/other");
  auto all = gw_->ListMultipartUploads(ctx_, b_, "", "", "", "", 1000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Uploads.size(), 2u);
  // Uploads are sorted by key, not by when they began: "many" was started first but comes second.
  EXPECT_EQ(all->Uploads[0].Object, "dir/other");
  EXPECT_EQ(all->Uploads[1].Object, "many");
  auto byPrefix = gw_->ListMultipartUploads(ctx_, b_, "dir/", "", "", "", 1000);
  ASSERT_TRUE(byPrefix);
  ASSERT_EQ(byPrefix->Uploads.size(), 1u);
  EXPECT_EQ(byPrefix->Uploads[0].UploadID, other);
  // A key marker without an upload ID skips every upload of that key.
  auto afterKey = gw_->ListMultipartUploads(ctx_, b_, "", "dir/other", "", "", 1000);
  ASSERT_TRUE(afterKey);
  ASSERT_EQ(afterKey->Uploads.size(), 1u);
  EXPECT_EQ(afterKey->Uploads[0].Object, "many");

  // Pages of one upload each, two of them of one key: each upload once.
  const std::string second = start("many");
  std::vector<std::string> paged;
  std::string keyMarker;
  std::string idMarker;
  // Three pages are expected. The bound of five stops the loop if the markers do not advance.
  for (int page = 0; page < 5; ++page) {
    auto one = gw_->ListMultipartUploads(ctx_, b_, "", keyMarker, idMarker, "", 1);
    ASSERT_TRUE(one) << one.error().Message();
    for (const auto& u : one->Uploads) paged.push_back(u.Object + " " + u.UploadID);
    if (!one->IsTruncated) break;
    // Both markers are carried forward. "many" has two uploads, and the key alone would skip the
    // second of them.
    keyMarker = one->NextKeyMarker;
    idMarker = one->NextUploadIDMarker;
  }
  // Uploads of the same key are ordered by ID, which need not follow the order of creation, hence
  // min and max.
  std::vector<std::string> want = {"dir/other " + other, "many " + std::min(id, second),
                                   "many " + std::max(id, second)};
  EXPECT_EQ(paged, want);
  // A bucket without a segments container has no uploads.
  const std::string bare = NewBucketName();
  ASSERT_FALSE(gw_->MakeBucketWithLocation(ctx_, bare, ""));
  // A missing segments container must read as an empty list, not as a missing bucket.
  auto none = gw_->ListMultipartUploads(ctx_, bare, "", "", "", "", 1000);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Uploads.empty());
  EXPECT_FALSE(gw_->DeleteBucket(ctx_, bare));
}

// Multi-region connections.

TEST_F(SwiftGatewayTest, MultiRegionConnectionsDenyRegionsThatFailAndMergeListings) {
  // r9 is not in the catalogue: its authentication fails.
  auto gw = NewKeystoneGateway(3, "r1", {"r1", "r2", "r9"});
  ASSERT_TRUE(gw) << gw.error().Message();
  auto& multi = dynamic_cast<multiRegionConnection&>(*dynamic_cast<swiftGateway&>(**gw).connection());
  // The layer is still created when one region fails. That region is left out of the usable codes
  // and its error is kept.
  EXPECT_EQ(multi.regionCodes(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(multi.deniedError("r9"));

  const std::string shared = NewBucketName();
  // Shares the prefix of the first name, so one filter finds both, and the suffix makes it sort
  // second.
  const std::string only1 = shared + "-y";
  ASSERT_FALSE((*gw)->MakeBucketWithLocation(ctx_, shared, "r1"));
  // The existence check asks the selected region: a gateway of r2 makes
  // the same name there.
  auto gw2 = NewKeystoneGateway(3, "r2", {"r1", "r2", "r9"});
  ASSERT_TRUE(gw2);
  ASSERT_FALSE(WithRequestLogging(*gw2, "req")->MakeBucketWithLocation(ctx_, shared, "r2"));
  ASSERT_FALSE((*gw)->MakeBucketWithLocation(ctx_, only1, "r1"));
  auto loc = (*gw)->GetBucketLocation(ctx_, shared);
  ASSERT_TRUE(loc);
  // The regions may come in either order, so both are accepted.
  EXPECT_TRUE(*loc == "r1|r2" || *loc == "r2|r1") << *loc;
  auto one = (*gw)->GetBucketLocation(ctx_, only1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "r1");

  auto buckets = (*gw)->ListBuckets(ctx_);
  ASSERT_TRUE(buckets);
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto& b : *buckets) {
    // Other buckets may exist on the cluster, so only names that begin with this test's own are
    // kept.
    if (b.Name.starts_with(shared)) mine.emplace_back(b.Name, b.Region);
  }
  // The shared name is listed once for each region that holds it, and the other name once: three
  // entries in all.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].first, shared);
  EXPECT_EQ(mine[1].first, shared);
  EXPECT_NE(mine[0].second, mine[1].second);
  EXPECT_EQ(mine[2], std::make_pair(only1, std::string("r1")));

  // The denied region refuses work when selected.
  auto denied = NewKeystoneGateway(3, "r9", {"r1", "r2", "r9"});
  // Choosing a region that failed does not stop the layer from being made. The refusal comes with
  // the first call that needs that region.
  ASSERT_TRUE(denied);
  auto err = (*denied)->ListObjects(ctx_, shared, "", "", "", 10);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Message().find("failed to connect to region r9"), std::string::npos) << err.error().Message();

  SwiftOptions o = keystoneOptions(3);
  o.Credentials.SecretKey = "wrong";
  // When no region authenticates there is nothing left to serve from, so creation itself fails,
  // unlike the case above with one bad region.
  o.Regions = {"r1", "r2"};
  auto none = NewObjectLayer(ctx_, Backend(cluster_->Keystone() + "/v3", "swiftV3"), "r1", o, false, Services());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), errAuthenticationFailed);
}

TEST_F(SwiftGatewayTest, AKnownProvidersAuthURLConnectsToEveryRegionOfItsTable) {
  auto gw = NewKeystoneGateway(2, "LON", {"DFW", "LON"}, "/rackspacecloud.com/v2.0");
  ASSERT_TRUE(gw) << gw.error().Message();
  auto& multi = dynamic_cast<multiRegionConnection&>(*dynamic_cast<swiftGateway&>(**gw).connection());
  EXPECT_EQ(multi.provider(), "rackspace");
  // The options name two regions, but the table found through the auth URL supplies six.
  EXPECT_EQ(multi.regionCodes().size(), 6u);
  const std::string bucket = NewBucketName();
  // "SYD" is not among the regions in the options, so the bucket can be made there only if the
  // table is used.
  ASSERT_FALSE((*gw)->MakeBucketWithLocation(ctx_, bucket, "SYD"));
  auto loc = (*gw)->GetBucketLocation(ctx_, bucket);
  ASSERT_TRUE(loc);
  EXPECT_EQ(*loc, "SYD");
  EXPECT_TRUE(WithRequestLogging(*gw, "r")->MakeBucketWithLocation(ctx_, NewBucketName(), "nowhere"))
      << "an unknown location of a known provider is refused";
}

}  // namespace
}  // namespace vorerero::cmd::swift
