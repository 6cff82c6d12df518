/*
 * Checks the fake itself, since tests of other packages rely on its replies. One test walks
 * through buckets, paged listings, error codes, ranged reads and an injected failure; the other
 * takes a multipart upload from start to batch removal. Each builds its own fake, and the steps
 * within a test depend on the ones before. An Error is true when it holds a failure, hence
 * ASSERT_FALSE on success.
 */
#include "s3client/testing/fake_s3_client.h"

#include <gtest/gtest.h>

#include "s3client/error_response.h"

namespace s3client::testing {
namespace {

using vorerero::Context;
using vorerero::io::StringReader;

TEST(FakeS3ClientTest, BehavesLikeAProvider) {
  FakeS3Client c;
  Context ctx = Context::Background();
  ASSERT_FALSE(c.MakeBucket(ctx, "bkt", {}));
  EXPECT_EQ(ToErrorResponse(c.MakeBucket(ctx, "bkt", {})).Code, "BucketAlreadyOwnedByYou");
  for (std::string key : {"a/1", "a/2", "b", "c/x/y"}) {
    StringReader body("data-" + key);
    ASSERT_TRUE(c.PutSingleObject("bkt", key, body, "", "", -1, {}));
  }
  // Four keys fold into three entries: a/, b and c/. With maxKeys 2 the first page holds a/ and b
  // and is truncated, and the second holds c/ alone.
  auto page = c.ListPaginatedObjectsV2(ctx, "bkt", "", "", false, false, "/", 2, "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->CommonPrefixes.size(), 1u);
  EXPECT_EQ(page->CommonPrefixes[0].Prefix, "a/");
  ASSERT_EQ(page->Contents.size(), 1u);
  EXPECT_TRUE(page->IsTruncated);
  auto next = c.ListPaginatedObjectsV2(ctx, "bkt", "", page->NextContinuationToken, false, false, "/", 2, "");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->CommonPrefixes.size(), 1u);
  EXPECT_EQ(next->CommonPrefixes[0].Prefix, "c/");
  EXPECT_FALSE(next->IsTruncated);

  auto head = c.HeadObject(ctx, "bkt", "missing");
  ASSERT_FALSE(head);
  EXPECT_EQ(ToErrorResponse(head.error()).Code, "NoSuchKey");
  EXPECT_EQ(ToErrorResponse(c.RemoveBucket(ctx, "bkt")).Code, "BucketNotEmpty");

  GetObjectOptions opts;
  // Selects the last three bytes of "data-b", which are "a-b".
  ASSERT_FALSE(opts.SetRange(0, -3));
  auto ranged = c.GetObjectWithRange("bkt", "b", opts);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(*vorerero::io::ReadAll(*ranged->Body), "a-b");

  c.FailNext("HeadObject", errInvalidArgument("injected"));
  // The first call takes the injected error; the second shows that it is gone.
  EXPECT_EQ(c.HeadObject(ctx, "bkt", "b").error().Message(), "injected");
  EXPECT_TRUE(c.HeadObject(ctx, "bkt", "b"));
}

TEST(FakeS3ClientTest, MultipartAndBatchRemoval) {
  FakeS3Client c;
  Context ctx = Context::Background();
  ASSERT_FALSE(c.MakeBucket(ctx, "bkt", {}));
  auto up = c.InitiateMultipartUpload("bkt", "big", {});
  ASSERT_TRUE(up);
  s3client::CompleteMultipartUpload parts;
  for (int64_t n : {1, 2}) {
    // Part 1 is "111" and part 2 is "222", so the joined data also proves the order.
    StringReader body(std::string(3, static_cast<char>('0' + n)));
    auto p = c.PutObjectPart("bkt", "big", up->UploadID, body, n, "", "", 3, {});
    ASSERT_TRUE(p);
    parts.Parts.push_back({n, p->ETag});
  }
  auto done = c.CompleteMultipartUpload("bkt", "big", up->UploadID, parts);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ETag.ends_with("-2"));
  EXPECT_EQ(c.Objects("bkt").at("big").Data, "111222");

  auto in = std::make_shared<vorerero::Chan<ObjectInfo>>(4);
  ASSERT_FALSE(in->Send(ObjectInfo{.Key = "big"}));
  in->Close();
  auto out = c.RemoveObjects(ctx, "bkt", in, {});
  EXPECT_FALSE(out->Recv().has_value());
  EXPECT_TRUE(c.Objects("bkt").empty());
}

}  // namespace
}  // namespace s3client::testing
