/*
 * Checks error replies as a client receives them, by writing into a ResponseRecorder and reading
 * back status, sent headers and body. The tests cover the full XML document, the reply to a bare
 * code, the headers chosen by code word, the copy-part range rows and the JSON form. Rows come
 * mostly from getAPIError, so the expected words and statuses also depend on the error table.
 */
#include "cmd/errors/api_error_response.h"

#include <gtest/gtest.h>

#include "cmd/errors/object_api_errors.h"
#include "cmd/httprange.h"
#include "cmd/logger/logger.h"
#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

// Spelled out here rather than taken from the production constant, so a change to the XML
// declaration makes the document test fail.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Compares the complete body, which fixes the order of the elements and the empty Region as well.
// The two ids are put on the recorder before the call because writeErrorResponse takes them from
// the response headers; Key and BucketName come from the context.
TEST(WriteErrorResponse, DocumentWithRequestInformation) {
  http::testing::ResponseRecorder w;
  http::HeaderSet(w.Headers(), "x-amz-request-id", "REQ1");
  http::HeaderSet(w.Headers(), "x-vorerero-deployment-id", "DEP1");
  Context ctx = logger::SetReqInfo(Context::Background(), logger::ReqInfo{.BucketName = "b", .ObjectName = "k"});
  writeErrorResponse(ctx, w, getAPIError(ErrNoSuchKey), http::URL{"/b/k", ""}, false);
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/xml");
  EXPECT_EQ(w.Body, kHead +
                        "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>"
                        "<Key>k</Key><BucketName>b</BucketName><Resource>/b/k</Resource><RequestId>REQ1</RequestId>"
                        "<HostId>DEP1</HostId><Region></Region></Error>");
}

TEST(WriteErrorResponse, BareCodeHasNoKeyOrBucket) {
  struct Case {
    APIErrorCode code;
    int status;
    std::string codeWord;
  };
  // ErrNone has no row of its own and takes row 6, hence 500 and "InternalError" for a code that
  // means no error.
  for (const Case& c : std::vector<Case>{{ErrNoSuchBucket, 404, "NoSuchBucket"}, {ErrNone, 500, "InternalError"}}) {
    // A new recorder for each case keeps the status and body of the previous one out of the
    // checks.
    http::testing::ResponseRecorder w;
    WriteErrorResponse(w, c.code, http::URL{"/b", ""});
    EXPECT_EQ(w.Code, c.status);
    EXPECT_NE(w.Body.find("<Code>" + c.codeWord + "</Code>"), std::string::npos);
    EXPECT_EQ(w.Body.find("<Key>"), std::string::npos);
    EXPECT_EQ(w.Body.find("<BucketName>"), std::string::npos);
    EXPECT_NE(w.Body.find("<Resource>/b</Resource><RequestId></RequestId><HostId></HostId><Region></Region>"),
              std::string::npos);
  }
}

// An empty retryAfter or location means that the header must be absent or empty; body tells
// whether a document is expected, which is not so for a redirect.
TEST(WriteErrorResponse, RetryHintsAndBrowserRedirects) {
  struct Case {
    std::string name;
    APIError row;
    bool browser;
    int status;
    std::string retryAfter, location;
    bool body;
  };
  // The quorum row is written by hand to act as an upstream reply passed through with its own code
  // word. The signature and date rows are redirected like ErrAccessDenied because they share its
  // code word. The redirects also require globalBrowserEnabled to be true in the test process.
  const std::vector<Case> cases = {
      {"slow down", getAPIError(ErrSlowDown), false, 503, "120", "", true},
      {"upstream quorum", {"XDezodReadQuorum", "q", 503}, false, 503, "120", "", true},
      {"internal", getAPIError(ErrInternalError), false, 500, "", "", true},
      {"denied browser", getAPIError(ErrAccessDenied), true, 307, "", "/vorerero/b/k", false},
      {"denied client", getAPIError(ErrAccessDenied), false, 403, "", "", true},
      {"missing signature browser", getAPIError(ErrMissingSignTag), true, 307, "", "/vorerero/b/k", false},
      {"unsigned headers browser", getAPIError(ErrUnsignedHeaders), true, 307, "", "/vorerero/b/k", false},
      {"missing date browser", getAPIError(ErrMissingDateHeader), true, 307, "", "/vorerero/b/k", false},
  };
  for (const Case& c : cases) {
    http::testing::ResponseRecorder w;
    writeErrorResponse(Context::Background(), w, c.row, http::URL{"/b/k", ""}, c.browser);
    EXPECT_EQ(w.Code, c.status) << c.name;
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Retry-After"), c.retryAfter) << c.name;
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Location"), c.location) << c.name;
    EXPECT_EQ(!w.Body.empty(), c.body) << c.name;
  }
  // A path with a line break must not start a second header: "/b/k", CR, LF, "Set-Cookie: x" comes
  // out as the single value "/vorerero/b/kSet-Cookie: x".
  http::testing::ResponseRecorder w;
  writeErrorResponse(Context::Background(), w, getAPIError(ErrAccessDenied), http::URL{"/b/k\r\nSet-Cookie: x", ""},
                     true);
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Location"), "/vorerero/b/kSet-Cookie: x");
}

TEST(WriteCopyPartErr, RangeErrors) {
  struct Case {
    Error err;
    int status;
    std::string message;
  };
  // The two range values get copy-part messages of their own; ObjectNotFound takes the ordinary
  // mapping and answers 404.
  const std::vector<Case> cases = {
      {errInvalidRange, 400, "must be of the form bytes=first-last"},
      {errRangeBeyondSource, 400, "Range specified is not valid for source object"},
      {ObjectNotFound{.Bucket = "b", .Object = "k"}, 404, "The specified key does not exist."},
  };
  for (const Case& c : cases) {
    http::testing::ResponseRecorder w;
    writeCopyPartErr(Context::Background(), w, c.err, http::URL{"/b/k", "partNumber=1"}, false);
    EXPECT_EQ(w.Code, c.status);
    EXPECT_NE(w.Body.find(c.message), std::string::npos) << w.Body;
  }
}

TEST(APIErrorResponse, JSONForm) {
  APIErrorResponse r{.Code = "NoSuchKey",
                     .Message = "m",
                     .Key = "",
                     .BucketName = "b",
                     .Resource = "/b",
                     .RequestID = "r",
                     .HostID = "h",
                     .Region = ""};
  // The empty Key is missing while the empty Region stays. Comparing the whole string also fixes
  // member order and compact form.
  EXPECT_EQ(
      encodeResponseJSON(r),
      R"({"Code":"NoSuchKey","Message":"m","BucketName":"b","Resource":"/b","RequestId":"r","HostId":"h","Region":""})");
}

}  // namespace
}  // namespace vorerero::cmd
