/*
 * Checks the mapping from client errors to API codes in two ways: with a table of hand-built
 * errors, and with real calls by an S3 client to loopback addresses. The live cases confirm that
 * the client wraps its failures in the shapes the table assumes. They also print the error text on
 * a mismatch, since the code alone would not show which shape arrived.
 */
#include "cmd/bridge/router/backend_errors.h"

#include <gtest/gtest.h>

#include "pkg/base/context.h"
#include "pkg/base/net_error.h"
#include "s3client/client.h"
#include "s3client/error_response.h"
#include "s3client/testing/fixture_server.h"
#include "s3client/testing/loopback.h"
#include "s3client/transport.h"

namespace vorerero::bridge::router {
namespace {

TEST(SdkErrorToObjectError, MapsEachKindOfBackendFailure) {
  const Error refused = errors::New("connection refused");
  // Becomes the cause inside a URLError row below, where the outer Op is "Get"; the expected code
  // is reached only by looking at the inner "dial".
  const Error dial = net::OpError{.Op = "dial", .Addr = "127.0.0.1:9", .Err = refused};
  struct Case {
    std::string name;
    Error err;
    cmd::APIErrorCode want;
  };
  // Two rows look alike but differ by their wrapper: ErrDeadlineExceeded inside a URLError expects
  // ErrBadUpstream, while a bare OpError whose text holds "timeout" expects ErrUpstreamTimeout.
  const Case cases[] = {
      {"no error", {}, cmd::ErrNone},
      {"access denied reply", s3client::ErrorResponse{.Code = "AccessDenied", .StatusCode = 403}, cmd::ErrAccessDenied},
      {"known code word", s3client::ErrorResponse{.Code = "NoSuchBucket", .StatusCode = 404}, cmd::ErrNoSuchBucket},
      {"reply wrapped", errors::Errorf("listing: {}", Error(s3client::ErrorResponse{.Code = "AccessDenied"})),
       cmd::ErrAccessDenied},
      {"unknown code word", s3client::ErrorResponse{.Code = "NoSuchThing", .StatusCode = 500}, cmd::ErrBadUpstream},
      {"failed dial inside a request", s3client::URLError{.Op = "Get", .URL = "http://127.0.0.1:9/", .Err = dial},
       cmd::ErrUpstreamConnect},
      {"deadline inside a request",
       s3client::URLError{.Op = "Get", .URL = "http://127.0.0.1:9/", .Err = ErrDeadlineExceeded}, cmd::ErrBadUpstream},
      {"failed read inside a request",
       net::RequestError{.Method = "GET",
                         .URL = "http://h/",
                         .Err = net::OpError{.Op = "read", .Addr = "h", .Err = errors::New("reset")}},
       cmd::ErrBadUpstream},
      {"network time-out", net::OpError{.Op = "read", .Addr = "h", .Err = errors::New("i/o timeout")},
       cmd::ErrUpstreamTimeout},
      {"other network error", net::OpError{.Op = "write", .Addr = "h", .Err = errors::New("broken pipe")},
       cmd::ErrBadUpstream},
      {"anything else", errors::New("disk on fire"), cmd::ErrUpstreamInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdkErrorToObjectError(c.err), c.want);
  }
}

s3client::Client clientOf(const std::string& endpoint) {
  // Path lookup keeps the bucket name out of the host, as an endpoint made of an IP address and a
  // port requires.
  s3client::Options o{.Creds = s3client::credentials::NewStaticV4("k", "s", ""),
                      .BucketLookup = s3client::BucketLookupType::BucketLookupPath};
  auto c = s3client::Client::New(endpoint, &o);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// The S3 client's own failures, as a backend that cannot be reached gives them.
TEST(SdkErrorToObjectError, ARefusedConnectionIsAConnectFailure) {
  const int port = s3client::testing::FreeLoopbackPort();  // nothing listens
  s3client::Client c = clientOf("127.0.0.1:" + std::to_string(port));
  auto buckets = c.ListBuckets(Context::Background());
  ASSERT_FALSE(buckets);
  EXPECT_EQ(sdkErrorToObjectError(buckets.error()), cmd::ErrUpstreamConnect) << buckets.error().Message();
}

TEST(SdkErrorToObjectError, ADeadlineDuringARequestIsABadGateway) {
  // The connection is accepted but the headers are held back, so the dial succeeds and the 200 ms
  // deadline passes while the request waits for its reply.
  s3client::testing::FixtureServer server(
      [](const s3client::testing::FixtureRequest&) { return s3client::testing::FixtureReply{.StallHeaders = true}; });
  s3client::Client c = clientOf(server.Endpoint());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto buckets = c.ListBuckets(ctx);
  // Release and cancel run before ASSERT_FALSE, which returns from the test on failure and would
  // otherwise skip them.
  server.Release();
  cancel();
  ASSERT_FALSE(buckets);
  EXPECT_EQ(sdkErrorToObjectError(buckets.error()), cmd::ErrBadUpstream) << buckets.error().Message();
}

}  // namespace
}  // namespace vorerero::bridge::router
