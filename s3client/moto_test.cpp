// The client against a real S3 server on loopback (moto_server).
#include <gtest/gtest.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/client.h"
#include "s3client/testing/moto_suite.h"

namespace s3client {
namespace {

using vorerero::Context;
namespace io = vorerero::io;

class MotoTest : public testing::MotoSuite {
 protected:
  // S3 takes a request without a configuration as us-east-1, so only other regions send a
  // LocationConstraint body. The response comes back open, and the caller has to close it.
  static Result<http::Response> makeBucket(Client& c, const std::string& bucket, const std::string& region) {
    requestMetadata m;
    m.BucketName = bucket;
    // The bucket does not exist yet, so its location cannot be looked up and is given here.
    m.BucketLocation = "us-east-1";
    // Body and reader are declared outside the branch because m.ContentBody points to the reader,
    // which reads from body, until executeMethod returns.
    std::string body;
    io::StringReader reader("");
    if (region != "us-east-1") {
      body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
             region + "</LocationConstraint></CreateBucketConfiguration>";
      reader = io::StringReader(body);
      m.ContentBody = &reader;
      m.ContentLength = static_cast<int64_t>(body.size());
      m.ContentSHA256Hex = vorerero::encoding::HexEncode(vorerero::digest::SHA256(body));
    }
    return c.executeMethod(Context::Background(), "PUT", m);
  }
};

TEST_F(MotoTest, BucketsAndTheirLocations) {
  Client c = client();
  for (auto [bucket, region] : {std::pair{"east-bucket", "us-east-1"}, std::pair{"north-bucket", "eu-north-1"}}) {
    auto made = makeBucket(c, bucket, region);
    ASSERT_TRUE(made) << made.error().Message();
    // gtest evaluates the streamed message only when the check fails, so on success the body is
    // not read here.
    ASSERT_EQ(made->StatusCode, 200) << *io::ReadAll(*made->Body);
    closeResponse(&*made);
    // A second client is used so that the answer does not come from anything the creating client
    // holds. The last check then shows that the lookup filled the location cache.
    Client fresh = client();
    auto found = fresh.GetBucketLocation(Context::Background(), bucket);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, region);
    EXPECT_EQ(fresh.bucketLocCache().Get(bucket).first, region);
  }
}

TEST_F(MotoTest, ErrorRepliesBecomeErrorResponses) {
  Client c = client();
  auto made = makeBucket(c, "errors-bucket", "us-east-1");
  ASSERT_TRUE(made);
  closeResponse(&*made);

  struct Case {
    std::string method, bucket, object;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"GET", "errors-bucket", "missing-key", 404, "NoSuchKey"},
      {"GET", "missing-bucket", "key", 404, "NoSuchBucket"},
      {"HEAD", "missing-bucket", "key", 404, "NoSuchKey"},  // no body: made from the status
      {"DELETE", "missing-bucket", "", 404, "NoSuchBucket"},
  };
  for (const auto& k : cases) {
    requestMetadata m;
    m.BucketName = k.bucket;
    m.ObjectName = k.object;
    // Given up front so that a missing bucket is met by the request under test and not by a
    // location lookup before it.
    m.BucketLocation = "us-east-1";
    auto resp = c.executeMethod(Context::Background(), k.method, m);
    ASSERT_TRUE(resp) << resp.error().Message();
    ErrorResponse e = httpRespToErrorResponse(&*resp, k.bucket, k.object);
    EXPECT_EQ(e.StatusCode, k.status) << k.method << " " << k.bucket;
    EXPECT_EQ(e.Code, k.code) << k.method << " " << k.bucket;
    // Cuts the expected text to the length of the received one, so a server message that is only
    // the beginning of it passes as well. An empty message would pass too, hence the separate
    // check below.
    EXPECT_EQ(e.Message, S3ErrorMessage(k.code).substr(0, e.Message.size())) << e.Message;
    EXPECT_FALSE(e.Message.empty());
    closeResponse(&*resp);
  }
}

// Uploads and reads back three bodies: 70000 bytes signed as a whole, 70000 bytes streamed, and an
// empty streamed one.
TEST_F(MotoTest, SignedUploadsRoundTrip) {
  for (auto [streaming, size] : {std::pair{false, 70000}, std::pair{true, 70000}, std::pair{true, 0}}) {
    Client c = client();
    // Gives each case its own bucket: plain-bucket-70000, stream-bucket-70000 and stream-bucket-0.
    const std::string bucket = fmt::format("{}-bucket-{}", streaming ? "stream" : "plain", size);
    auto made = makeBucket(c, bucket, "us-east-1");
    ASSERT_TRUE(made);
    closeResponse(&*made);
    const std::string data(static_cast<size_t>(size), 'z');
    io::StringReader body(data);
    requestMetadata put;
    put.BucketName = bucket;
    // The slash and the space bring the escaping of object names into the round trip.
    put.ObjectName = "dir/a b.txt";
    put.BucketLocation = "us-east-1";
    put.ContentBody = &body;
    put.ContentLength = static_cast<int64_t>(data.size());
    // A streamed upload of nothing still sends its final chunk, with the
    // length it declares.
    put.streamingSignature = streaming;
    if (!streaming) put.ContentSHA256Hex = vorerero::encoding::HexEncode(vorerero::digest::SHA256(data));
    auto resp = c.executeMethod(Context::Background(), "PUT", put);
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(resp->StatusCode, 200) << *io::ReadAll(*resp->Body);
    closeResponse(&*resp);

    // The copy keeps bucket, object and location. Whatever describes the uploaded body is reset,
    // because the GET sends none.
    requestMetadata get = put;
    get.ContentBody = nullptr;
    get.ContentLength = 0;
    get.streamingSignature = false;
    get.ContentSHA256Hex.clear();
    auto back = c.executeMethod(Context::Background(), "GET", get);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->StatusCode, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies.
    EXPECT_TRUE(*io::ReadAll(*back->Body) == data) << (streaming ? "streaming " : "plain ") << size;
  }
}

}  // namespace
}  // namespace s3client
