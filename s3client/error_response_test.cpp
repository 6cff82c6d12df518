/*
 * Checks how replies become ErrorResponse values and how those behave as errors. The reply helper
 * builds in-memory responses that are passed to httpRespToErrorResponse, covering bodies that
 * decode, bodies that don't and one past the size bound. The last test needs no reply: it checks
 * the choice of message text, the way through a wrapped Error and back, and the local
 * constructors.
 */
#include "s3client/error_response.h"

#include <gtest/gtest.h>

namespace s3client {
namespace {

http::Response reply(int status, std::string body, http::Header headers = {}) {
  http::Response r;
  r.StatusCode = status;
  // Fills Status as a status line would, so the default branch takes this text rather than
  // building its own.
  r.Status = fmt::format("{} {}", status, http::StatusText(status));
  r.Headers = std::move(headers);
  r.Body = std::make_unique<http::BytesBody>(std::move(body));
  return r;
}

TEST(ErrorResponseTest, RepliesWithoutXMLAreMadeFromTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string object;
    std::string code;
    std::string message;
    std::string key;
  };
  // The 409 row passes an object but expects no key, since that branch leaves Key empty. The last
  // row is well-formed XML with the wrong root, so it must fall back to the status.
  const Case cases[] = {
      {403, "", "o", "AccessDenied", "Access Denied.", "o"},
      {404, "", "o", "NoSuchKey", "The specified key does not exist.", "o"},
      {404, "", "", "NoSuchBucket", "The specified bucket does not exist.", ""},
      {409, "", "o", "Conflict", "Bucket not empty.", ""},
      {412, "", "o", "PreconditionFailed", "At least one of the pre-conditions you specified did not hold", "o"},
      {500, "<html><body>oops</body></html>", "o", "500 Internal Server Error", "500 Internal Server Error", ""},
      {400, "<Other><Code>X</Code></Other>", "", "400 Bad Request", "400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    http::Response r = reply(c.status, c.body, {{"X-Amz-Request-Id", {"rid"}}, {"Server", {"srv"}}});
    ErrorResponse e = httpRespToErrorResponse(&r, "b", c.object);
    EXPECT_EQ(e.Code, c.code) << c.status;
    EXPECT_EQ(e.Message, c.message) << c.status;
    EXPECT_EQ(e.BucketName, "b");
    EXPECT_EQ(e.Key, c.key) << c.status;
    EXPECT_EQ(e.StatusCode, c.status);
    // The request id comes from the header, which is still consulted after the record was rebuilt
    // from the status.
    EXPECT_EQ(e.RequestID, "rid");
    EXPECT_EQ(e.Server, "") << "the status-made reply keeps no Server";
  }
}

TEST(ErrorResponseTest, DecodesErrorDocuments) {
  http::Response r =
      reply(400,
            "<?xml version=\"1.0\"?><Error><Code>InvalidRegion</Code><Message>m</Message><Key>k</Key>"
            "<RequestId>r1</RequestId><HostId>h1</HostId></Error>",
            {{"X-Amz-Bucket-Region", {"eu-west-2"}}, {"X-Amz-Request-Id", {"ignored"}}, {"Server", {"AmazonS3"}}});
  ErrorResponse e = httpRespToErrorResponse(&r, "b", "o");
  EXPECT_EQ(e.Code, "InvalidRegion");
  // The document's message "m" is replaced, using a region that only the header supplies.
  EXPECT_EQ(e.Message, "Region does not match, expecting region \u2018eu-west-2\u2019.");
  EXPECT_EQ(e.Key, "k");
  // The document has no BucketName, and the argument "b" must not fill it in.
  EXPECT_EQ(e.BucketName, "");
  EXPECT_EQ(e.RequestID, "r1");
  EXPECT_EQ(e.HostID, "h1");
  EXPECT_EQ(e.Region, "eu-west-2");
  EXPECT_EQ(e.Server, "AmazonS3");
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(httpRespToErrorResponse(nullptr, "", "").Message, "Response is empty.");
}

TEST(ErrorResponseTest, OversizedBodiesAreCutAndReadAsNotXML) {
  // The x's alone equal the bound of 1048576 bytes; with 37 bytes of opening tags and 18 of
  // closing ones the body is 55 bytes over. The closing tags fall beyond the cut, so "SlowDown"
  // must not be reported.
  std::string huge = "<Error><Code>SlowDown</Code><Message>" + std::string(kMaxErrorBody, 'x') + "</Message></Error>";
  http::Response r = reply(503, huge);
  ErrorResponse e = httpRespToErrorResponse(&r, "b", "");
  EXPECT_EQ(e.Code, "503 Service Unavailable");
}

TEST(ErrorResponseTest, EntitiesAreNotExpanded) {
  http::Response r =
      reply(400, "<!DOCTYPE Error [<!ENTITY x \"boom\">]><Error><Code>A</Code><Message>&x;</Message></Error>");
  ErrorResponse e = httpRespToErrorResponse(&r, "b", "");
  // Only the expanded text is ruled out; a literal message or one made from the status would both
  // pass.
  EXPECT_NE(e.Message, "boom");
}

TEST(ErrorResponseTest, TextAndTravelAsError) {
  EXPECT_EQ((ErrorResponse{.Code = "NoSuchUpload"}).Error(), S3ErrorMessage("NoSuchUpload"));
  EXPECT_EQ((ErrorResponse{.Code = "Weird"}).Error(), "Error response code Weird.");
  EXPECT_EQ((ErrorResponse{.Code = "NoSuchKey", .Message = "own"}).Error(), "own");

  vorerero::Error err = errInvalidArgument("bad");
  EXPECT_EQ(err.Message(), "bad");
  // Wrapping adds a prefix to the text, but the record must still be found inside with its fields
  // intact.
  vorerero::Error wrapped = vorerero::errors::Errorf("op: {}", err);
  ErrorResponse back = ToErrorResponse(wrapped);
  EXPECT_EQ(back.Code, "InvalidArgument");
  EXPECT_EQ(back.RequestID, "dezod");
  EXPECT_EQ(back.StatusCode, 400);
  EXPECT_EQ(ToErrorResponse(vorerero::errors::New("plain")).Code, "");

  EXPECT_EQ(errEntityTooLarge(10, 5, "b", "o").Message,
            "Your proposed upload size \u201810\u2019 exceeds the maximum allowed object size \u20185\u2019 for single "
            "PUT operation.");
  EXPECT_EQ(errUnexpectedEOF(3, 4, "b", "o").Code, "UnexpectedEOF");
}

}  // namespace
}  // namespace s3client
