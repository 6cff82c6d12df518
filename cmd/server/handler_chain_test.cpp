/*
 * Exercises the server's request middlewares with an in-memory recorder in place of a socket. The
 * earlier tests wrap one middleware around an inner handler, usually a stub that answers 299, so a
 * 299 shows that the request was let through and another status shows that the middleware replied
 * itself. The last two tests go wider: one sends requests through the assembled chain, the other
 * through a router whose handlers reply with their own names. Replies are mostly reduced to a
 * short string, the status plus the S3 error code when there is one, so that a table row can hold
 * a request next to its expected outcome.
 */
#include "cmd/server/handler_chain.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "cmd/errors/api_error_values.h"
#include "cmd/response/api_response.h"
#include "cmd/server/routes.h"
#include "pkg/http/testing/response_recorder.h"

namespace vorerero::cmd {
namespace {

// Fills in just the head of a request. The body stays unset, so a test whose handler reads one
// must assign r.Body itself, as the body limit test does.
http::Request request(std::string method, std::string path, std::string query = "", http::Header header = {}) {
  http::Request r;
  r.Method = std::move(method);
  r.URL.Path = std::move(path);
  r.URL.RawQuery = std::move(query);
  r.Header = std::move(header);
  r.Host = "h";
  return r;
}

// The code word of an S3 error reply, or the status for other replies.
std::string outcome(const http::testing::ResponseRecorder& rec) {
  auto at = rec.Body.find("<Code>");
  if (at == std::string::npos) return std::to_string(rec.Code);
  auto end = rec.Body.find("</Code>", at);
  // "<Code>" is six characters, hence the two sixes. In "<Error><Code>AccessDenied</Code>" the tag
  // starts at 7 and the closing tag at 25, so the text starts at 13 and is 25 - 7 - 6 = 12
  // characters long.
  return std::to_string(rec.Code) + " " + rec.Body.substr(at + 6, end - at - 6);
}

// 299 is a status that no expected reply of a middleware here uses, so it cannot be confused with
// one. The stub writes no body, so outcome() returns the bare "299".
const http::Handler passed = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(299); };

// Takes a plain function pointer, so it fits middlewares whose one argument is the next handler.
// Those that need dependencies or a limit as well are called directly in their tests. The request
// comes by value because handlers take it by non-const reference while the table rows are const.
std::string through(http::Handler (*mw)(http::Handler), http::Request r) {
  http::testing::ResponseRecorder rec;
  mw(passed)(rec, r);
  return outcome(rec);
}

// Adding this User-Agent changes the answer for the same path in the cache, reserved bucket and
// redirect tests below, which is why they send requests both with and without it.
const http::Header browser{{"User-Agent", {"Mozilla/5.0"}}};

TEST(HandlerChain, UnsupportedSubresources) {
  struct Case {
    http::Request r;
    std::string want;
  };
  // The refused queries appear with a value on a bucket and without one on the root, so neither
  // the value nor the level matters. A PUT on the root is refused too, unless it carries the
  // operation header. The location query is served and has to pass.
  const Case cases[] = {
      {request("GET", "/b", "notification=x"), "501 NotImplemented"},
      {request("GET", "/", "notification"), "501 NotImplemented"},
      {request("PUT", "/"), "501 NotImplemented"},
      {request("PUT", "/", "", {{"X-Vorerero-Operation", {"x"}}}), "299"},
      {request("GET", "/b", "location"), "299"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(through(setVorereroIgnoreResourcesHandler, c.r), c.want) << c.r.URL.Path << "?" << c.r.URL.RawQuery;
  }
}

TEST(HandlerChain, RequestTimeValidity) {
  // The credential is a stub and does no harm: the first check below passes with it, so the date
  // alone decides the results in this test.
  auto v4 = [](std::string date, std::string header = "X-Amz-Date") {
    return request("GET", "/b", "",
                   {{"Authorization", {"AWS4-HMAC-SHA256 Credential=x"}}, {header, {std::move(date)}}});
  };
  // Writes the compact UTC form, such as 20060102T150405Z. Flooring to whole seconds keeps a
  // fraction of the clock's finer unit out of the seconds field.
  auto basic = [](std::chrono::system_clock::time_point t) {
    return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
  };
  // Taken once, so each offset below starts from the same instant. With the two-second margin and
  // the flooring, the accepted date is between 14:58 and 14:59 minutes old, which leaves at least
  // a second for the check to run before the limit is reached.
  auto now = std::chrono::system_clock::now();
  // Seconds are cut, so "exactly 15 minutes" is taken a little inside.
  EXPECT_EQ(through(setTimeValidityHandler, v4(basic(now - std::chrono::minutes(15) + std::chrono::seconds(2)))),
            "299");
  // The other side of the limit: flooring can only make this date older, so it is between 15:02
  // and 15:03 minutes old and stays refused however slowly the test runs.
  EXPECT_EQ(through(setTimeValidityHandler, v4(basic(now - std::chrono::minutes(15) - std::chrono::seconds(2)))),
            "403 RequestTimeTooSkewed");
  // The window holds in both directions, so a client whose clock runs ahead is refused as well.
  EXPECT_EQ(through(setTimeValidityHandler, v4(basic(now + std::chrono::minutes(16)))), "403 RequestTimeTooSkewed");
  EXPECT_EQ(through(setTimeValidityHandler, v4("yesterday")), "400 MalformedDate");
  // An empty date with no other to fall back on counts as missing, which has a different error
  // code from a date that is there but cannot be read.
  EXPECT_EQ(through(setTimeValidityHandler, v4("")), "400 AccessDenied");
  // An empty x-amz-date falls back to "Date".
  auto r = v4("");
  // The empty X-Amz-Date is still in the map here, so this shows that an empty value, and not just
  // an absent header, leads to the fallback.
  r.Header["Date"] = {fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<std::chrono::seconds>(now))};
  EXPECT_EQ(through(setTimeValidityHandler, r), "299");
  // Presigned and anonymous requests carry no date to check.
  EXPECT_EQ(through(setTimeValidityHandler, request("GET", "/b", "X-Amz-Credential=x")), "299");
  EXPECT_EQ(through(setTimeValidityHandler, request("GET", "/b")), "299");
}

TEST(HandlerChain, AmzDateLayouts) {
  auto t = parseAmzDate("Mon, 02 Jan 2006 15:04:05 MST");
  EXPECT_EQ(t.code, ErrNone);
  auto z = parseAmzDate("Mon, 02 Jan 2006 15:04:05 -0700");
  EXPECT_EQ(z.code, ErrNone);
  // 15:04:05 at -0700 is 22:04:05 UTC, seven hours after the first time, whose zone name adds no
  // offset.
  EXPECT_EQ(z.time - t.time, std::chrono::hours(7));
  auto b = parseAmzDate("20060102T150405Z");
  EXPECT_EQ(b.code, ErrNone);
  // The compact form is in UTC, so equality here pins down that "MST" above is read as offset
  // zero.
  EXPECT_EQ(b.time, t.time);
  // A day the month does not have was once moved into the next month.
  for (auto bad : {"2006-01-02T15:04:05Z", "Mon, 02 Jan 2006 15:04:05", "20061302T150405Z", "",
                   "Thu, 30 Feb 2006 15:04:05 GMT", "Sat, 31 Jun 2006 15:04:05 +0200", "20060230T150405Z"}) {
    // The first four inputs fail on a layout that is not accepted, a missing zone, month 13 and
    // emptiness. The last three have a valid shape but name 30 February or 31 June, and cover each
    // of the accepted layouts.
    EXPECT_EQ(parseAmzDate(bad).code, ErrMalformedDate) << bad;
  }
}

TEST(HandlerChain, BrowserCacheControl) {
  struct Case {
    http::Request r;
    std::string want;
  };
  // The upper-case ".JS" shows that the extension is matched without regard to case. 31536000
  // seconds is 365 days, given to static assets, while other console pages must not be stored. An
  // empty expectation means no Cache-Control at all, as for a client that is no browser or a
  // method that is not a read.
  const Case cases[] = {
      {request("GET", "/vorerero/app.JS", "", browser), "max-age=31536000"},
      {request("GET", "/vorerero/favicon.ico", "", browser), "max-age=31536000"},
      {request("GET", "/vorerero/buckets", "", browser), "no-store"},
      {request("GET", "/vorerero/buckets"), ""},
      {request("PUT", "/vorerero/app.js", "", browser), ""},
  };
  for (const auto& c : cases) {
    http::testing::ResponseRecorder rec;
    http::Request r = c.r;
    setBrowserCacheControlHandler(passed)(rec, r);
    EXPECT_EQ(http::HeaderGet(rec.SentHeaders, "Cache-Control"), c.want) << c.r.URL.Path;
  }
}

TEST(HandlerChain, ReservedBucketsAndRedirects) {
  // A plain client may not use the reserved names as buckets, but the RPC, health and API paths
  // under the same prefix must stay reachable, and a browser gets through to the console.
  EXPECT_EQ(through(setReservedBucketHandler, request("GET", "/vorerero")), "403 AllAccessDisabled");
  EXPECT_EQ(through(setReservedBucketHandler, request("GET", "/.vorerero.sys/x")), "403 AllAccessDisabled");
  EXPECT_EQ(through(setReservedBucketHandler, request("POST", "/vorerero/webrpc")), "299");
  EXPECT_EQ(through(setReservedBucketHandler, request("GET", "/vorerero/health/live")), "299");
  EXPECT_EQ(through(setReservedBucketHandler, request("GET", "/vorerero/api/v1/info")), "299");
  EXPECT_EQ(through(setReservedBucketHandler, request("GET", "/vorerero", "", browser)), "299");
  EXPECT_EQ(through(setReservedBucketHandler, request("GET", "/mybucket")), "299");

  struct Case {
    std::string path;
    std::string location;
  };
  const Case cases[] = {{"/", "/vorerero/"},
                        {"/vorerero", "/vorerero/"},
                        {"/login", "/vorerero/login"},
                        {"/webrpc", "/vorerero/webrpc"},
                        {"/other", ""}};
  for (const auto& c : cases) {
    http::testing::ResponseRecorder rec;
    auto r = request("GET", c.path, "", browser);
    setBrowserRedirectHandler(passed)(rec, r);
    // An empty location in the table stands for no redirect, so the request has to reach the stub.
    if (c.location.empty()) {
      EXPECT_EQ(rec.Code, 299) << c.path;
    } else {
      // With 307 the client repeats the request with the same method, which a 301 or 302 does not
      // guarantee.
      EXPECT_EQ(rec.Code, 307) << c.path;
      EXPECT_EQ(http::HeaderGet(rec.SentHeaders, "Location"), c.location) << c.path;
    }
  }
  // A client that is no browser is not redirected.
  EXPECT_EQ(through(setBrowserRedirectHandler, request("GET", "/")), "299");
  // The location goes out percent-encoded, so a byte that would break the
  // header or the body's link cannot reach either.
  EXPECT_EQ(percentEncode("/vorerero/a b/\xc3\xa9\"<x>", true), "/vorerero/a%20b/%C3%A9%22%3Cx%3E");
}

TEST(HandlerChain, CrossDomainDocument) {
  // Pins the document's exact length, so that an accidental edit to the constant fails here. The
  // body comparison below could not notice it, since it uses the same constant on both sides.
  EXPECT_EQ(crossDomainXML.size(), 204u);
  http::testing::ResponseRecorder rec;
  // DELETE is used to show that the method plays no part. The path has to match exactly: the
  // trailing slash in the last check sends the request on to the next handler.
  auto r = request("DELETE", "/crossdomain.xml");
  setCrossDomainPolicy(passed)(rec, r);
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, crossDomainXML);
  EXPECT_EQ(through(setCrossDomainPolicy, request("GET", "/crossdomain.xml/")), "299");
}

TEST(HandlerChain, HeaderSizeLimits) {
  http::Header many;
  // Each name has 8 characters and each value 92, so the hundred headers come to 10,000 bytes.
  for (int i = 0; i < 100; ++i) many[fmt::format("X-H-{:04}", i)] = {std::string(92, 'v')};
  EXPECT_TRUE(isHTTPHeaderSizeTooLarge(many));
  http::Header meta;
  // Each name has 12 characters and each value 687, so three come to 2,097 bytes. That is far
  // below the total above, so the refusal comes from a separate, smaller limit on user metadata.
  for (int i = 0; i < 3; ++i) meta[fmt::format("X-Amz-Meta-{}", i)] = {std::string(687, 'v')};
  EXPECT_TRUE(isHTTPHeaderSizeTooLarge(meta));
  // Two entries are left, 1,398 bytes, which fit within the metadata limit.
  meta.erase(meta.begin());
  EXPECT_FALSE(isHTTPHeaderSizeTooLarge(meta));
  EXPECT_EQ(through(setRequestHeaderSizeLimitHandler, request("GET", "/b", "", many)), "400 InvalidArgument");
}

TEST(HandlerChain, CorsPreflightIsAnswered) {
  http::testing::ResponseRecorder rec;
  auto r = request("OPTIONS", "/b", "", {{"Origin", {"http://site"}}, {"Access-Control-Request-Method", {"PUT"}}});
  // The preflight must be answered by the middleware itself: a 299 would mean it had been passed
  // on as an ordinary request.
  setCorsHandler(passed)(rec, r);
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(http::HeaderGet(rec.SentHeaders, "Access-Control-Allow-Origin"), "http://site");
  EXPECT_EQ(http::HeaderGet(rec.SentHeaders, "Access-Control-Allow-Methods"), "PUT");
  http::testing::ResponseRecorder plain;
  auto g = request("GET", "/b", "", {{"Origin", {"http://site"}}});
  // A simple cross-origin request does go on to the inner handler, and its reply gains the CORS
  // headers. Browsers reject a wildcard origin together with credentials, so the origin is echoed
  // by name above.
  setCorsHandler(passed)(plain, g);
  EXPECT_EQ(plain.Code, 299);
  EXPECT_EQ(http::HeaderGet(plain.SentHeaders, "Access-Control-Allow-Credentials"), "true");
}

TEST(HandlerChain, S3ApiSwitch) {
  bool enabled = false;
  ChainDeps deps;
  // Captures the flag by reference, so changing it later takes effect in the handler already
  // built. This proves that the switch is asked for each request and not once at construction.
  deps.S3ApiEnabled = [&](const Context&) -> Result<bool> { return enabled; };
  auto h = setS3ApiDisabledHandler(passed, deps);
  http::testing::ResponseRecorder off;
  auto r = request("GET", "/");
  h(off, r);
  EXPECT_EQ(off.Code, 503);
  // A reverse search limited to position 0 is a prefix test: the document must start with the
  // error element, with nothing in front of it.
  EXPECT_EQ(off.Body.rfind("<Error><Code>VorereroServiceUnavailable</Code>", 0), 0u) << off.Body;
  http::testing::ResponseRecorder console;
  // The console's API has to work while the S3 API is off.
  auto c = request("GET", "/vorerero/api/v1/info");
  h(console, c);
  EXPECT_EQ(console.Code, 299);
  enabled = true;
  http::testing::ResponseRecorder on;
  h(on, r);
  EXPECT_EQ(on.Code, 299);
}

TEST(HandlerChain, BodyLimitFailsReadsPastIt) {
  struct Case {
    std::string body;
    bool fails;
  };
  // The limit is 4 bytes: a body of exactly that length passes, one byte more fails, and an empty
  // one is fine.
  const Case cases[] = {{"abcd", false}, {"abcde", true}, {"", false}};
  for (const auto& c : cases) {
    http::Request r = request("PUT", "/b/k");
    r.Body = std::make_shared<io::StringReader>(c.body);
    Error got;
    std::string read;
    auto inner = [&](http::ResponseWriter&, http::Request& req) {
      // Two bytes at a time make the limit fall between reads. "abcde" arrives as "ab" and "cd",
      // and the read after those returns the error. With "abcd" that third read returns 0, the
      // normal end.
      char buf[2];
      for (;;) {
        auto n = req.Body->Read(buf);
        if (!n) {
          got = n.error();
          return;
        }
        if (*n == 0) return;
        read.append(buf, *n);
      }
    };
    http::testing::ResponseRecorder rec;
    setRequestSizeLimitHandler(inner, 4)(rec, r);
    EXPECT_EQ(got == errContentLengthTooLarge, c.fails) << c.body;
    // The bytes within the limit must still be delivered before the failure. For a shorter body
    // substr returns the whole of it.
    EXPECT_EQ(read, c.body.substr(0, 4));
  }
}

// The whole chain: an unsigned request reaches a route and its S3 error.
TEST(HandlerChain, WholeChainAnswersNotImplementedThroughRoutes) {
  ChainDeps deps;
  deps.S3ApiEnabled = [](const Context&) -> Result<bool> { return true; };
  auto h = configureVorereroHandler(Context::Background(), {}, deps);
  // A fatal assertion, because the loop below dereferences h.
  ASSERT_TRUE(h);
  struct Case {
    http::Request r;
    std::string want;
  };
  // The rows also show which stage answers. The reserved bucket and the cross-domain document get
  // the same replies as in their own tests above, so they stop before a route is reached, while
  // the plain S3 requests go through to the NotImplemented reply.
  const Case cases[] = {
      {request("GET", "/"), "501 NotImplemented"},
      {request("GET", "/b/k"), "501 NotImplemented"},
      {request("GET", "/b", "acl"), "501 NotImplemented"},
      {request("GET", "/.vorerero.sys/x"), "403 AllAccessDisabled"},
      {request("GET", "/b", "", {{"Authorization", {"Basic abc"}}}), "403 AccessDenied"},
      {request("POST", "/b", "", {{"Content-Type", {"multipart/form-data; boundary=x"}}}), "405 MethodNotAllowed"},
      {request("GET", "/crossdomain.xml"), "200"},
  };
  for (const auto& c : cases) {
    http::testing::ResponseRecorder rec;
    auto r = c.r;
    (*h)(rec, r);
    EXPECT_EQ(outcome(rec), c.want) << c.r.Method << " " << c.r.URL.Path << "?" << c.r.URL.RawQuery;
  }
}

// A request naming a subresource reaches only the handler that serves it;
// any other answers NotImplemented on every method, never an object or
// bucket operation that would read it as a plain write, read or delete.
TEST(HandlerChain, SubresourcesReachOnlyTheirHandlers) {
  RouteHandlers handlers;
  for (std::string name : {"HeadObjectHandler",         "CopyObjectPartHandler",
                           "CopyObjectHandler",         "PutObjectPartHandler",
                           "PutObjectHandler",          "ListObjectPartsHandler",
                           "GetObjectHandler",          "CompleteMultipartUploadHandler",
                           "NewMultipartUploadHandler", "AbortMultipartUploadHandler",
                           "DeleteObjectHandler",       "PutBucketPolicyHandler",
                           "GetBucketLocationHandler",  "ListObjectsV1Handler",
                           "ListObjectsV2Handler",      "DeleteMultipleObjectsHandler",
                           "PutBucketHandler",          "DeleteBucketHandler",
                           "HeadBucketHandler",         "ListBucketsHandler",
                           "ListMultipartUploads"}) {
    // The name is captured by copy, since the loop variable is gone by the time the stub runs.
    // Sending it as the body lets the test see which handler the router picked.
    handlers[name] = [name](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(299);
      (void)w.Write(name);
    };
  }
  Router router;
  registerVorereroRouter(router, handlers);
  auto serve = [&](http::Request r) {
    http::testing::ResponseRecorder rec;
    router.ServeHTTP(rec, r);
    // A 299 comes from a stub, so its body is the name of the handler reached. Other replies are
    // the router's own and are reduced to status and code.
    return rec.Code == 299 ? rec.Body : outcome(rec);
  };
  // With this header a PUT becomes a copy. In the tagging row it must not rescue a request that
  // names an unserved subresource.
  http::Header copy{{"X-Amz-Copy-Source", {"src/obj"}}};
  struct Case {
    http::Request r;
    std::string want;
  };
  // Half of a multipart pair is refused: a PUT with just partNumber, if taken as a plain write,
  // would replace the whole object with one part. An unserved subresource also spoils a query that
  // is otherwise served, as with "&acl", while plain parameters such as x-id or versionId do not.
  // The path decides the level: "/b/" is still the bucket, but "/b/k/" is an object, so a policy
  // query there is refused.
  const Case cases[] = {
      {request("PUT", "/b/k", "retention"), "501 NotImplemented"},
      {request("PUT", "/b/k", "legal-hold"), "501 NotImplemented"},
      {request("PUT", "/b/k", "tagging", copy), "501 NotImplemented"},
      {request("PUT", "/b/k", "uploadId=u"), "501 NotImplemented"},
      {request("PUT", "/b/k", "partNumber=1"), "501 NotImplemented"},
      {request("PUT", "/b/k", "partNumber=1&uploadId=u"), "PutObjectPartHandler"},
      {request("PUT", "/b/k", "partNumber=1&uploadId=u&acl"), "501 NotImplemented"},
      {request("PUT", "/b/k", "partNumber=1&uploadId=u", copy), "CopyObjectPartHandler"},
      {request("PUT", "/b/k", "x-id=PutObject"), "PutObjectHandler"},
      {request("GET", "/b/k", "attributes"), "501 NotImplemented"},
      {request("GET", "/b/k", "versionId=v&response-content-type=x"), "GetObjectHandler"},
      {request("GET", "/b/k", "uploadId=u"), "ListObjectPartsHandler"},
      // A part is not served as the whole object.
      {request("GET", "/b/k", "partNumber=1"), "501 NotImplemented"},
      {request("HEAD", "/b/k", "partNumber=2"), "501 NotImplemented"},
      {request("HEAD", "/b/k", "retention"), "501 NotImplemented"},
      {request("POST", "/b/k", "restore"), "501 NotImplemented"},
      {request("POST", "/b/k", "select&select-type=2"), "501 NotImplemented"},
      {request("POST", "/b/k", "uploads"), "NewMultipartUploadHandler"},
      {request("POST", "/b/k", "uploads&tagging"), "501 NotImplemented"},
      {request("DELETE", "/b/k", "tagging"), "501 NotImplemented"},
      {request("DELETE", "/b/k", "uploadId=u"), "AbortMultipartUploadHandler"},
      {request("DELETE", "/b/k"), "DeleteObjectHandler"},
      // A bucket's subresource on an object's path is neither.
      {request("DELETE", "/b/k", "policy"), "501 NotImplemented"},
      {request("PUT", "/b/k", "policy"), "501 NotImplemented"},
      {request("GET", "/b/k", "location"), "501 NotImplemented"},
      {request("GET", "/b/k", "uploads"), "501 NotImplemented"},
      {request("POST", "/b/k", "delete"), "501 NotImplemented"},
      {request("GET", "/b/k/", "policy"), "501 NotImplemented"},
      {request("DELETE", "/b/", "policy"), "501 NotImplemented"},
      {request("PUT", "/b/", "policy"), "PutBucketPolicyHandler"},
      {request("DELETE", "/b/"), "DeleteBucketHandler"},
      {request("DELETE", "/b", "encryption"), "501 NotImplemented"},
      {request("DELETE", "/b", "publicAccessBlock"), "501 NotImplemented"},
      {request("DELETE", "/b", "ownershipControls"), "501 NotImplemented"},
      {request("DELETE", "/b", "intelligent-tiering&id=x"), "501 NotImplemented"},
      {request("DELETE", "/b", "analytics&id=x"), "501 NotImplemented"},
      {request("DELETE", "/b", "location"), "501 NotImplemented"},
      {request("DELETE", "/b"), "DeleteBucketHandler"},
      {request("PUT", "/b", "ownershipControls"), "501 NotImplemented"},
      {request("PUT", "/b", "publicAccessBlock"), "501 NotImplemented"},
      {request("PUT", "/b", "policy"), "PutBucketPolicyHandler"},
      {request("PUT", "/b"), "PutBucketHandler"},
      {request("GET", "/b", "encryption"), "501 NotImplemented"},
      {request("GET", "/b", "object-lock"), "501 NotImplemented"},
      {request("GET", "/b", "list-type=2&prefix=p"), "ListObjectsV2Handler"},
      {request("GET", "/b", "list-type=2&acl"), "501 NotImplemented"},
      {request("GET", "/b", "uploads&versions"), "501 NotImplemented"},
      {request("GET", "/b", "location"), "GetBucketLocationHandler"},
      {request("GET", "/b"), "ListObjectsV1Handler"},
      {request("HEAD", "/b", "acl"), "501 NotImplemented"},
      {request("POST", "/b", "delete"), "DeleteMultipleObjectsHandler"},
      {request("POST", "/b", "cors"), "501 NotImplemented"},
      {request("GET", "/", "acl"), "501 NotImplemented"},
      {request("GET", "/"), "ListBucketsHandler"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(c.r), c.want) << c.r.Method << " " << c.r.URL.Path << "?" << c.r.URL.RawQuery;
  }
}

}  // namespace
}  // namespace vorerero::cmd
