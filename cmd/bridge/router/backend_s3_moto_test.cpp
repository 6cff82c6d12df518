// The S3 backend client against a real S3 peer (moto_server on loopback).
#include <gtest/gtest.h>

#include "cmd/bridge/router/backend_errors.h"
#include "cmd/bridge/router/backend_s3.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/metrics/bridge_metrics.h"
#include "s3client/testing/moto_suite.h"

namespace vorerero::bridge::router {
namespace {

using cmd::fs::testing::Upload;

// Gives each test its own client and its own new bucket on the peer, so object names can be reused
// between tests without one test seeing another's data.
class S3BackendClientTest : public s3client::testing::MotoSuite, protected testing::routingEnv {
 protected:
  void SetUp() override {
    MotoSuite::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // looked at here before server_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = testing::simpleBackend("moto", "http://" + server_->Endpoint(), "awsV4", "us-east-1", "moto");
    // The credentials are stored under the backend's ID before the client is made for that
    // backend. An Error converts to true when something failed, hence ASSERT_FALSE for success.
    ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"testing", "testing"}));
    auto client = clients_.newBackendClient(ctx_, s.backend, "us-east-1");
    ASSERT_TRUE(client) << client.error().Message();
    layer_ = *client;
    // The random suffix keeps bucket names apart when several tests run against one server.
    bucket_ = "b-" + UUID::NewRandom().String().substr(0, 8);
    ASSERT_FALSE(layer_->MakeBucketWithLocation(ctx_, bucket_, "us-east-1"));
  }

  // Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
  // result. On failure the test is marked failed and the caller gets an empty ObjectInfo.
  cmd::ObjectInfo put(const std::string& object, const std::string& data, cmd::Metadata meta = {}) {
    Upload up(data);
    cmd::ObjectOptions opts;
    opts.UserDefined = std::move(meta);
    auto oi = layer_->PutObject(ctx_, bucket_, object, *up, opts);
    EXPECT_TRUE(oi) << oi.error().Message();
    return oi ? *oi : cmd::ObjectInfo{};
  }

  // Reads an object of bucket_ to its end; a null rs asks for the whole object. If opening fails,
  // the error is returned and size is left as the caller set it, which is why callers start it at
  // 0.
  Result<std::string> read(const std::string& object, const cmd::HTTPRangeSpec* rs, int64_t* size = nullptr) {
    VORERERO_TRY(auto reader, layer_->GetObjectNInfo(ctx_, bucket_, object, rs, {}, cmd::noLock, {}));
    if (size) *size = reader->ObjInfo.Size;
    return io::ReadAll(*reader);
  }

  backendClients clients_{env_};
  std::shared_ptr<cmd::ObjectLayer> layer_;
  std::string bucket_;
};

TEST_F(S3BackendClientTest, ReadsWholeObjectsAndRangesWithTheWholeSize) {
  put("obj", "0123456789abcdef", {{"X-Amz-Meta-Colour", "blue"}});
  struct Case {
    std::string name;
    std::optional<cmd::HTTPRangeSpec> range;
    std::string want;
  };
  // End is inclusive, so 2 to 5 gives the four bytes "2345". An End of -1 leaves the range open:
  // from 10 the last six of the 16 bytes remain. A suffix is given as a negative Start, so -3
  // means the last three bytes, "def".
  const Case cases[] = {
      {"no range", std::nullopt, "0123456789abcdef"},
      {"open from 0", cmd::HTTPRangeSpec{.IsSuffixLength = false, .Start = 0, .End = -1}, "0123456789abcdef"},
      {"bounded", cmd::HTTPRangeSpec{.IsSuffixLength = false, .Start = 2, .End = 5}, "2345"},
      {"open from 10", cmd::HTTPRangeSpec{.IsSuffixLength = false, .Start = 10, .End = -1}, "abcdef"},
      {"suffix of 3", cmd::HTTPRangeSpec{.IsSuffixLength = true, .Start = -3, .End = -1}, "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t size = 0;
    // The optional is turned into a pointer because null, not an empty range, stands for a read
    // without a range.
    auto got = read("obj", c.range ? &*c.range : nullptr, &size);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(size, 16) << "the whole object's size, also for a range";
  }
  auto info = layer_->GetObjectInfo(ctx_, bucket_, "obj", {});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Size, 16);
  EXPECT_EQ(info->UserDefined["X-Amz-Meta-Colour"], "blue");
  // S3 sends the ETag in double quotes on the wire; the client is expected to hand it on without
  // them.
  EXPECT_FALSE(info->ETag.starts_with("\""));

  auto missing = layer_->GetObjectInfo(ctx_, bucket_, "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::As<cmd::ObjectNotFound>(missing.error())) << missing.error().Message();
}

TEST_F(S3BackendClientTest, CopySourceKeepsDotSegmentsAndSlashesOfTheName) {
  // The second bucket's name extends the first one's, and it holds a "key" with different content.
  // The contents tell which object a copy was really made from.
  const std::string other = bucket_ + "-other";
  ASSERT_FALSE(layer_->MakeBucketWithLocation(ctx_, other, "us-east-1"));
  {
    Upload secret("secret");
    ASSERT_TRUE(layer_->PutObject(ctx_, other, "key", *secret, {}));
  }
  // If the copy source were normalised as a path, bucket_/../other/key would shorten to other/key
  // and the copy would read "secret". Taken literally, it is an object of bucket_ that holds
  // "mine".
  put("../" + other + "/key", "mine");
  // Collapsing the double slash would ask for "dir/a", which does not exist, so the later copy
  // would fail.
  put("dir//a", "double");

  auto copied = layer_->CopyObject(ctx_, bucket_, "../" + other + "/key", bucket_, "copy", {}, {}, {});
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(copied->Bucket, bucket_);
  EXPECT_EQ(read("copy", nullptr).value_or("?"), "mine") << "the copy never reaches another upstream bucket";

  // read() is tied to bucket_, so the other bucket is read through the layer directly. Its object
  // must still have its first content.
  auto otherKey = layer_->GetObjectNInfo(ctx_, other, "key", nullptr, {}, cmd::noLock, {});
  ASSERT_TRUE(otherKey);
  EXPECT_EQ(io::ReadAll(**otherKey).value_or("?"), "secret");

  ASSERT_TRUE(layer_->CopyObject(ctx_, bucket_, "dir//a", bucket_, "copy2", {}, {}, {}));
  EXPECT_EQ(read("copy2", nullptr).value_or("?"), "double");

  auto none = layer_->CopyObject(ctx_, bucket_, "missing", bucket_, "copy3", {}, {}, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::As<cmd::ObjectNotFound>(none.error())) << none.error().Message();
}

TEST_F(S3BackendClientTest, ListsDeletesAndRefusesToDropAFullBucket) {
  for (const char* name : {"a/1", "a/2", "b", "c"}) put(name, name);
  // With "/" as delimiter, "a/1" and "a/2" fold into the one prefix "a/", which leaves "b" and "c"
  // as the two objects.
  auto v1 = layer_->ListObjects(ctx_, bucket_, "", "", "/", 1000);
  ASSERT_TRUE(v1) << v1.error().Message();
  ASSERT_EQ(v1->Objects.size(), 2u);
  EXPECT_EQ(v1->Objects[0].Name, "b");
  EXPECT_EQ(v1->Prefixes, std::vector<std::string>{"a/"});

  // Two names match the prefix "a/" but the limit is 1, so one object comes back and the listing
  // must say that more follow.
  auto v2 = layer_->ListObjectsV2(ctx_, bucket_, "a/", "", "", 1, false, "");
  ASSERT_TRUE(v2) << v2.error().Message();
  ASSERT_EQ(v2->Objects.size(), 1u);
  EXPECT_TRUE(v2->IsTruncated);

  // This must run while objects are still stored; the same call succeeds at the end, once the
  // bucket is empty.
  auto full = layer_->DeleteBucket(ctx_, bucket_);
  EXPECT_TRUE(errors::As<cmd::BucketNotEmpty>(full)) << full.Message();

  // "c" enters the call with a code already set, as a caller would do for an object it has
  // refused. The call as a whole still succeeds, and the listing below shows that "c" is still
  // there.
  cmd::DeleteCodes codes{{"c", cmd::ErrAccessDenied}};
  ASSERT_FALSE(layer_->DeleteMultipleObjects(
      ctx_, bucket_, {{.ObjectName = "a/1"}, {.ObjectName = "a/2"}, {.ObjectName = "c"}}, codes));
  EXPECT_EQ(codes["a/1"], cmd::ErrNone);
  EXPECT_EQ(codes["a/2"], cmd::ErrNone);
  EXPECT_EQ(codes["c"], cmd::ErrAccessDenied) << "an object that carried a code is not deleted";
  ASSERT_TRUE(layer_->DeleteObject(ctx_, bucket_, "b", {}));

  auto left = layer_->ListObjects(ctx_, bucket_, "", "", "", 1000);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->Objects.size(), 1u);
  EXPECT_EQ(left->Objects[0].Name, "c");
  ASSERT_TRUE(layer_->DeleteObject(ctx_, bucket_, "c", {}));
  // Deleting "c" just before has emptied the bucket, so the drop now goes through and a later
  // listing must report the bucket as missing.
  EXPECT_FALSE(layer_->DeleteBucket(ctx_, bucket_));
  auto gone = layer_->ListObjects(ctx_, bucket_, "", "", "", 10);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::As<cmd::BucketNotFound>(gone.error())) << gone.error().Message();
}

TEST_F(S3BackendClientTest, MultipartUploadCompletesWithAHeadOfTheObject) {
  auto id = layer_->NewMultipartUpload(ctx_, bucket_, "big", {});
  ASSERT_TRUE(id) << id.error().Message();
  // Exactly 5 MiB, or 5 * 1048576 = 5242880 bytes, the least S3 accepts for a part that is not the
  // last. The second part may be as short as "tail" because it ends the upload.
  const std::string first(5 << 20, 'x');
  std::vector<cmd::CompletePart> parts;
  for (const auto& [n, data] : std::vector<std::pair<int, std::string>>{{1, first}, {2, "tail"}}) {
    Upload up(data);
    auto part = layer_->PutObjectPart(ctx_, bucket_, "big", *id, n, *up, {});
    ASSERT_TRUE(part) << part.error().Message();
    // The completion request names each part by number and ETag, so the ETag the peer answered has
    // to be kept, in ascending part order.
    parts.push_back({.PartNumber = n, .ETag = part->ETag, .Size = static_cast<int64_t>(data.size())});
  }
  // The marker is exclusive: listing after part 1 leaves only part 2, although up to ten parts
  // were asked for.
  auto listed = layer_->ListObjectParts(ctx_, bucket_, "big", *id, 1, 10, {});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->PartNumberMarker, 1);
  ASSERT_EQ(listed->Parts.size(), 1u);
  EXPECT_EQ(listed->Parts[0].PartNumber, 2);
  EXPECT_EQ(listed->Parts[0].ActualSize, 0);

  auto done = layer_->CompleteMultipartUpload(ctx_, bucket_, "big", *id, parts, {});
  ASSERT_TRUE(done) << done.error().Message();
  // The size covers both parts: 5242880 + 4 = 5242884 bytes.
  EXPECT_EQ(done->Size, static_cast<int64_t>(first.size() + 4));
  EXPECT_EQ(done->Name, "big");

  // A separate upload is aborted here, as the first one ended with its completion. The second
  // abort of the same id must be reported as an unknown upload.
  auto aborted = layer_->NewMultipartUpload(ctx_, bucket_, "dropped", {});
  ASSERT_TRUE(aborted);
  EXPECT_FALSE(layer_->AbortMultipartUpload(ctx_, bucket_, "dropped", *aborted, {}));
  auto again = layer_->AbortMultipartUpload(ctx_, bucket_, "dropped", *aborted, {});
  EXPECT_TRUE(errors::As<cmd::InvalidUploadID>(again)) << again.Message();
}

// The client sends exactly the declared bytes and stops: a declared
// checksum must still be compared, and a wrong one leaves no object behind.
TEST_F(S3BackendClientTest, PutWithAWrongChecksumStoresNothing) {
  const std::string data = "checked bytes";
  struct Case {
    const char* name;
    std::string declared;  // the raw CRC32C
    bool stored;
  };
  const Case cases[] = {
      {"right checksum", hash::Checksum(hash::ChecksumAlgorithm::kCRC32C, data), true},
      {"wrong checksum", hash::Checksum(hash::ChecksumAlgorithm::kCRC32C, "other bytes"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own object. With a shared name, the read after the wrong checksum would
    // find what the right case had stored.
    const std::string object = std::string("sum-") + (c.stored ? "right" : "wrong");
    // A new Upload is needed for each round because its reader is consumed by the put. The
    // checksum callback refers to c, which outlives the upload within the round.
    Upload up(data);
    (*up).Reader().ExpectChecksum(hash::ChecksumAlgorithm::kCRC32C,
                                  [&]() -> Result<std::string> { return c.declared; });
    auto oi = layer_->PutObject(ctx_, bucket_, object, *up, {});
    if (c.stored) {
      ASSERT_TRUE(oi) << oi.error().Message();
      EXPECT_EQ(read(object, nullptr).value_or(""), data);
      continue;
    }
    // Two things have to hold: the caller can recognise the mismatch by its type, and a later read
    // finds no object, so the failure did not come after the data had been stored.
    ASSERT_FALSE(oi);
    EXPECT_TRUE(errors::As<hash::ChecksumMismatch>(oi.error())) << oi.error().Message();
    auto gone = read(object, nullptr);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(errors::As<cmd::ObjectNotFound>(gone.error())) << gone.error().Message();
  }
}

TEST_F(S3BackendClientTest, UnsupportedOperationsAnswerNotImplemented) {
  const Error shutdown = layer_->Shutdown(ctx_);
  EXPECT_TRUE(errors::As<cmd::NotImplemented>(shutdown));
  // StorageInfo has no error to return, so it answers with zero usage instead.
  EXPECT_EQ(layer_->StorageInfo(ctx_).Used, 0u);
  EXPECT_FALSE(layer_->IsListenBucketSupported());
  // Neither the objects nor the upload id exist on the peer, yet the expected answer is
  // NotImplemented and not a not-found error.
  auto part = layer_->CopyObjectPart(ctx_, bucket_, "a", bucket_, "b", "id", 1, 0, 1, {}, {}, {});
  ASSERT_FALSE(part);
  EXPECT_TRUE(errors::As<cmd::NotImplemented>(part.error()));
  auto versions = layer_->ListObjectVersions(ctx_, bucket_, "", "", "", "", 10);
  ASSERT_FALSE(versions);
  EXPECT_TRUE(errors::As<cmd::NotImplemented>(versions.error()));
}

TEST_F(S3BackendClientTest, FindsABucketAmongTheListedOnes) {
  auto buckets = layer_->ListBuckets(ctx_);
  ASSERT_TRUE(buckets) << buckets.error().Message();
  auto info = layer_->GetBucketInfo(ctx_, bucket_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, bucket_);
  // The missing name begins with an existing bucket's full name, so a lookup that matched by
  // prefix would wrongly find it.
  auto missing = layer_->GetBucketInfo(ctx_, bucket_ + "-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::As<cmd::BucketNotFound>(missing.error()));
}

// The backend's client counts its traffic against moto: operations by
// method and a connect time per connection opened, under the provider of
// the backend's endpoint and the region.
class S3BackendTransportMetricsTest : public s3client::testing::MotoSuite, protected testing::routingEnv {
 protected:
  void SetUp() override {
    MotoSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = testing::simpleBackend("moto-metrics", "http://" + server_->Endpoint(), "awsV4", "eu-west-3", "moto");
    // The hook answers with this backend for whatever name it is asked. It holds its own copy
    // because s ends with SetUp, while the hook is still called during the test.
    metrics::SetHookServices(
        {.backendByName = [b = s.backend](const std::string&) -> Result<conf::Backend> { return b; }});
    ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"testing", "testing"}));
    auto client = clients_.newBackendClient(ctx_, s.backend, "eu-west-3");
    ASSERT_TRUE(client) << client.error().Message();
    layer_ = *client;
  }
  // The hook services are not part of the fixture object, so they are reset here to keep this
  // backend out of later tests.
  void TearDown() override { metrics::SetHookServices({}); }

  backendClients clients_{env_};
  std::shared_ptr<cmd::ObjectLayer> layer_;
};

TEST_F(S3BackendTransportMetricsTest, OperationsConnectTimesAndBytes) {
  auto& m = cmd::bridgeMetrics();
  auto ops = [&](std::string_view method) {
    // A series that has not been counted yet is not found, which reads as 0. The provider label is
    // "unknown" because the loopback endpoint belongs to no known provider.
    const auto* c = m.backendOperations.Find({"unknown", "eu-west-3", method});
    return c == nullptr ? 0.0 : c->Value();
  };
  const std::string bucket = "m-" + UUID::NewRandom().String().substr(0, 8);
  ASSERT_FALSE(layer_->MakeBucketWithLocation(ctx_, bucket, "eu-west-3"));
  // Creating a bucket is itself a PUT, so the count is taken after it. The upload of "o" must then
  // add exactly one.
  double puts = ops("PUT");
  Upload up(std::string(10000, 'd'));
  ASSERT_TRUE(layer_->PutObject(ctx_, bucket, "o", *up, {}));
  auto reader = layer_->GetObjectNInfo(ctx_, bucket, "o", nullptr, {}, cmd::noLock, {});
  ASSERT_TRUE(reader);
  // The body is read to the end so that all 10000 bytes have passed through the client before the
  // byte counters are checked.
  ASSERT_TRUE(io::ReadAll(**reader));
  EXPECT_EQ(ops("PUT"), puts + 1);
  EXPECT_GE(ops("GET"), 1);
  const auto* connect = m.backendConnectSeconds.Find({"unknown", "eu-west-3"});
  ASSERT_NE(connect, nullptr);
  // Only a lower bound is tested, since one kept-alive connection can serve several requests.
  EXPECT_GE(connect->Count(), 1u);
  // The byte counters are labelled with the backend's name, not with provider and region. More
  // than 10000 is expected each way because the payload alone has that size and the HTTP headers
  // come on top.
  EXPECT_GT(m.backendBytesSent.Find({"moto-metrics"})->Value(), 10000);
  EXPECT_GT(m.backendBytesRead.Find({"moto-metrics"})->Value(), 10000);
}

}  // namespace
}  // namespace vorerero::bridge::router
