/*
 * Tests the default answers of GatewayUnsupported through a stub backend, and the FromDezodClient
 * converters on hand-built client records, so no server is involved. The first test checks the
 * type of the returned errors and the values of the capability questions. The second goes from
 * single parts to object listings, upload results and multipart listings, and uses one object
 * record for both listing versions.
 */
#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/gateway_conversions.h"
#include "cmd/gateway_unsupported.h"
#include "cmd/get_object_reader.h"

namespace vorerero::cmd {
namespace {

// A backend that supports nothing beyond the defaults (the remaining
// operations are never called here).
class Bare final : public GatewayUnsupported {
 public:
// Expands to a whole function body, so it can follow the override keyword. The same body fits each
// Result type because Unexpected carries only the error. That error is a plain one and not a
// NotImplemented, so a default that ended up in one of these stubs would fail the checks below.
#define UNUSED(...) \
  { return Unexpected(errors::New("unused")); }
  Result<ObjectInfo> DeleteObject(const Context&, const std::string&, const std::string&, const ObjectOptions&) override
      UNUSED();
  Result<BucketInfo> GetBucketInfo(const Context&, const std::string&) override UNUSED();
  Result<ObjectInfo> GetObjectInfo(const Context&, const std::string&, const std::string&,
                                   const ObjectOptions&) override UNUSED();
  Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context&, const std::string&, const std::string&,
                                                          const HTTPRangeSpec*, const Header&, LockType,
                                                          const ObjectOptions&) override UNUSED();
  Result<std::vector<BucketInfo>> ListBuckets(const Context&) override UNUSED();
  Result<ListObjectsInfo> ListObjects(const Context&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, int64_t) override UNUSED();
  Result<ObjectInfo> PutObject(const Context&, const std::string&, const std::string&, PutObjReader&,
                               const ObjectOptions&) override UNUSED();
#undef UNUSED
  // An empty Error means success, so these stubs report that they worked without doing anything.
  Error DeleteBucket(const Context&, const std::string&) override { return {}; }
  Error GetObject(const Context&, const std::string&, const std::string&, int64_t, int64_t, io::Writer&,
                  const std::string&, const ObjectOptions&) override {
    // Success is reported although nothing was written to the writer.
    return {};
  }
  Error HeadBucket(const Context&, const std::string&) override { return {}; }
  Error MakeBucketWithLocation(const Context&, const std::string&, const std::string&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  // The return type needs its namespace, since inside the class the plain name StorageInfo means
  // this method.
  cmd::StorageInfo StorageInfo(const Context&) override { return {}; }
};

TEST(GatewayUnsupported, AnswersNotImplemented) {
  Bare g;
  Context ctx = Context::Background();
  // Matches on the error's type and not on its text; a null result means that the error is of
  // another kind.
  auto isNI = [](const Error& e) { return errors::As<NotImplemented>(e) != nullptr; };
  EXPECT_TRUE(isNI(g.GetBucketLocation(ctx, "b").error()));
  EXPECT_TRUE(isNI(g.ListObjectVersions(ctx, "b", "", "", "", "", 1).error()));
  EXPECT_TRUE(isNI(g.ListObjectsV2(ctx, "b", "", "", "", 1, false, "").error()));
  DeleteCodes codes;
  // Methods that return a bare Error are checked directly, while those that return a Result need
  // error() first.
  EXPECT_TRUE(isNI(g.DeleteMultipleObjects(ctx, "b", {}, codes)));
  EXPECT_TRUE(isNI(g.ListMultipartUploads(ctx, "b", "", "", "", "", 1).error()));
  EXPECT_TRUE(isNI(g.NewMultipartUpload(ctx, "b", "o", {}).error()));
  EXPECT_TRUE(isNI(g.CopyObjectPart(ctx, "b", "o", "b", "o", "u", 1, 0, 1, {}, {}, {}).error()));
  EXPECT_TRUE(isNI(g.ListObjectParts(ctx, "b", "o", "u", 0, 1, {}).error()));
  EXPECT_TRUE(isNI(g.AbortMultipartUpload(ctx, "b", "o", "u", {})));
  EXPECT_TRUE(isNI(g.CompleteMultipartUpload(ctx, "b", "o", "u", {}, {}).error()));
  EXPECT_TRUE(isNI(g.SetBucketPolicy(ctx, "b", policy::Policy{})));
  EXPECT_TRUE(isNI(g.GetBucketPolicy(ctx, "b").error()));
  EXPECT_TRUE(isNI(g.DeleteBucketPolicy(ctx, "b")));
  EXPECT_TRUE(isNI(g.RefreshBucketPolicy(ctx, "b")));
  EXPECT_TRUE(isNI(g.ReloadFormat(ctx, true)));
  EXPECT_TRUE(isNI(g.HealFormat(ctx, true).error()));
  EXPECT_TRUE(isNI(g.HealBucket(ctx, "b", true, false).error()));
  EXPECT_TRUE(isNI(g.ListBucketsHeal(ctx).error()));
  EXPECT_TRUE(isNI(g.HealObject(ctx, "b", "o", true, false, 0).error()));
  // The callback records that it ran. Checking the returned error alone would not show whether
  // HealObjects had visited an object before it failed.
  bool called = false;
  EXPECT_TRUE(isNI(g.HealObjects(ctx, "b", "", [&](const std::string&, const std::string&) {
    called = true;
    return Error();
  })));
  EXPECT_FALSE(called);
  EXPECT_TRUE(isNI(g.CopyObject(ctx, "b", "o", "b", "p", {}, {}, {}).error()));
  // The capability questions return a plain bool, so there is no error to look at and false is the
  // whole answer.
  EXPECT_FALSE(g.IsNotificationSupported());
  EXPECT_FALSE(g.IsListenBucketSupported());
  EXPECT_FALSE(g.IsEncryptionSupported());
  EXPECT_FALSE(g.IsCompressionSupported());
}

TEST(FromDezodClient, ETagsMetadataAndListings) {
  struct Case {
    std::string in, want;
  };
  // At most one quote goes from each end, and each end is handled by itself: a lone leading quote
  // is removed without a partner, a single quote character becomes empty, and a doubled pair keeps
  // its inner quotes.
  for (const Case& c : std::vector<Case>{
           {"\"abc\"", "abc"}, {"\"abc", "abc"}, {"\"", ""}, {"\"\"abc\"\"", "\"abc\""}, {"abc", "abc"}}) {
    s3client::ObjectPart part{.PartNumber = 3, .LastModified = {}, .ETag = c.in, .Size = 9, .ResponseHeader = {}};
    PartInfo p = FromDezodClientObjectPart(part);
    EXPECT_EQ(p.ETag, c.want) << c.in;
    EXPECT_EQ(p.PartNumber, 3);
    // Size is 9 here, so a converter that copied it into ActualSize would fail.
    EXPECT_EQ(p.ActualSize, 0);
  }

  s3client::ObjectInfo oi;
  oi.Key = "k";
  oi.ETag = "\"e\"";
  oi.Size = 4;
  oi.ContentType = "image/png";
  oi.StorageClass = "STANDARD_IA";
  // Each header covers one rule: two values of which the first is kept, a Content-Type that
  // disagrees with the ContentType field, and a lower-case name that has to be found and stored in
  // canonical form.
  oi.Metadata = {
      {"x-amz-meta-colour", {"red", "blue"}}, {"Content-Type", {"text/plain"}}, {"content-encoding", {"gzip"}}};
  s3client::ListBucketV2Result v2;
  v2.Contents = {oi, oi};
  v2.CommonPrefixes = {{"p/"}};
  v2.IsTruncated = true;
  v2.ContinuationToken = "t1";
  v2.NextContinuationToken = "t2";
  ListObjectsV2Info page = FromDezodClientListBucketV2Result("bkt", v2);
  // ASSERT stops the test here if the size is wrong, as the next line would otherwise index past
  // the end.
  ASSERT_EQ(page.Objects.size(), 2u);
  const ObjectInfo& o = page.Objects[0];
  EXPECT_EQ(o.Bucket, "bkt");
  EXPECT_EQ(o.ETag, "e");
  EXPECT_EQ(o.ContentEncoding, "gzip");
  EXPECT_EQ(o.StorageClass, "STANDARD_IA");
  // "blue" is gone, "image/png" from the field has replaced "text/plain", and the encoding appears
  // here as well as in its own field.
  EXPECT_EQ(o.UserDefined,
            (Metadata{{"X-Amz-Meta-Colour", "red"}, {"Content-Type", "image/png"}, {"Content-Encoding", "gzip"}}));
  EXPECT_EQ(page.Prefixes, std::vector<std::string>{"p/"});
  EXPECT_TRUE(page.IsTruncated);
  EXPECT_EQ(page.NextContinuationToken, "t2");

  s3client::ListBucketResult v1;
  v1.Contents = {oi};
  v1.NextMarker = "m";
  ListObjectsInfo p1 = FromDezodClientListBucketResult("bkt", v1);
  EXPECT_EQ(p1.NextMarker, "m");
  // The converter does not fill ObjectBackends, so it keeps its empty default.
  EXPECT_TRUE(p1.ObjectBackends.empty());

  // The record names a different bucket from the argument, to show which of the two ends up in the
  // result.
  s3client::UploadInfo ui{.Bucket = "other", .Key = "k", .ETag = "\"u\"", .Size = 2, .VersionID = "7"};
  ObjectInfo up = FromDezodClientUploadInfo("bkt", ui);
  EXPECT_EQ(up.Bucket, "bkt");
  EXPECT_EQ(up.ETag, "u");
  EXPECT_EQ(up.VersionID, "7");
  EXPECT_TRUE(up.UserDefined.empty());

  s3client::ListMultipartUploadsResult mu;
  mu.KeyMarker = "km";
  mu.MaxUploads = 5;
  mu.EncodingType = "url";
  mu.Uploads = {s3client::ObjectMultipartInfo{.Key = "a", .UploadID = "u1"}};
  // Set to a real value so that the empty StorageClass expected below proves the field is dropped
  // and was not just empty at the source.
  mu.Uploads[0].StorageClass = "GLACIER";
  mu.CommonPrefixes = {{"c/"}};
  ListMultipartsInfo m = FromDezodClientListMultipartsInfo(mu);
  EXPECT_EQ(m.KeyMarker, "km");
  EXPECT_EQ(m.MaxUploads, 5);
  EXPECT_EQ(m.EncodingType, "url");
  ASSERT_EQ(m.Uploads.size(), 1u);
  EXPECT_EQ(m.Uploads[0].Object, "a");
  EXPECT_EQ(m.Uploads[0].StorageClass, "");
  EXPECT_EQ(m.CommonPrefixes, std::vector<std::string>{"c/"});
}

}  // namespace
}  // namespace vorerero::cmd
