/*
 * Checks host classification, the anonymous transport, the logging sender and the credential rules
 * of the object layer without any network. Requests end in an in-memory transport that records
 * what reached it and answers from fields the test sets, so the assertions look at the request as
 * it would have gone out. The sender test drives one transport and one request through several
 * calls. Send writes the custom host into that request and the transport's fields stay as last
 * set, so the steps there depend on their order.
 */
#include "cmd/gateway/azure/logging_sender.h"

#include <gtest/gtest.h>

#include "cmd/errors/api_error_values.h"
#include "cmd/gateway/azure/azure_objects.h"
#include "cmd/gateway/azure/service_error.h"

namespace vorerero::cmd::azure {
namespace {

namespace http = s3client::http;

// Answers every request with one status and body, and keeps what it got.
class fakeTransport final : public http::RoundTripper {
 public:
  int status = 200;
  std::string body;
  std::string contentType = "application/xml";
  http::Request last;
  Result<http::Response> RoundTrip(http::Request& req) override {
    // Copied field by field because req may not outlive the call: for an anonymous transport it is
    // a local copy inside azureHTTPTransport::RoundTrip. The request body is not recorded.
    last.Method = req.Method;
    last.Url = req.Url;
    last.Host = req.Host;
    last.Headers = req.Headers;
    http::Response resp;
    resp.StatusCode = status;
    // Each reply gets its own body object, since the sender reads an error body to its end, closes
    // it and puts another in its place.
    resp.Body = std::make_unique<http::BytesBody>(body);
    http::HeaderSet(resp.Headers, "Content-Type", contentType);
    return resp;
  }
};

TEST(IsNonAzureHostTest, Hosts) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"core.windows.net", false},
      {"https://core.windows.net", false},
      {"http://core.windows.net", false},
      {"acct.blob.core.windows.net", false},
      {"other.blob.core.windows.net", true},
      {"127.0.0.1:10000", true},
      {"https://acct.blob.core.windows.net", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isNonAzureHost(c.host, "acct"), c.want) << c.host;
}

TEST(AzureHTTPTransportTest, AnonymousDropsAuthorizationFromACopy) {
  auto fake = std::make_shared<fakeTransport>();
  azureHTTPTransport anon(fake, true);
  http::Request req;
  http::HeaderSet(req.Headers, "Authorization", "SharedKey a:b");
  ASSERT_TRUE(anon.RoundTrip(req));
  EXPECT_EQ(http::HeaderValues(fake->last.Headers, "Authorization"), nullptr);
  // The header must survive in the caller's request, which is sent again below through the signing
  // transport.
  EXPECT_EQ(http::HeaderGet(req.Headers, "Authorization"), "SharedKey a:b");
  azureHTTPTransport signedT(fake, false);
  ASSERT_TRUE(signedT.RoundTrip(req));
  EXPECT_EQ(http::HeaderGet(fake->last.Headers, "Authorization"), "SharedKey a:b");
  // A null base gives an error value before anything is dereferenced.
  azureHTTPTransport none(nullptr, false);
  EXPECT_EQ(none.RoundTrip(req).error().Message(), "transport: no Transport specified");
}

TEST(LoggingSenderTest, CustomEndpointAndCallbacks) {
  auto fake = std::make_shared<fakeTransport>();
  // A 404 lies outside 200 to 299, so Send reads and decodes the body for the callback. It still
  // returns the response as a success; with a callback set, only 403 becomes an error.
  fake->status = 404;
  fake->body = "<?xml version=\"1.0\"?><Error><Code>BlobNotFound</Code><Message>gone</Message></Error>";
  std::string seen;
  loggingSender s{
      .base = fake,
      .RequestHost = "127.0.0.1:9",
      .RequestCallback = {},
      .ResponseCallback = [&](const http::Request&, const http::Response&, std::chrono::system_clock::time_point,
                              const Error& err) { seen = err.Message(); },
      .ErrorCallback = {}};
  http::Request req;
  req.Url.Host = "acct.blob.core.windows.net";
  auto resp = s.Send(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(fake->last.Url.Host, "127.0.0.1:9");
  EXPECT_EQ(fake->last.Host, "127.0.0.1:9");
  EXPECT_EQ(seen, "gone");
  // The client can still read the reply.
  EXPECT_EQ(io::ReadAll(*resp->Body).value(), fake->body);

  // An empty error body still gives the callback an error with a text, and the call itself
  // succeeds.
  fake->body.clear();
  ASSERT_TRUE(s.Send(req));
  EXPECT_EQ(seen, kNoResponseBody);

  // A huge error reply is cut, never held whole.
  fake->body = std::string(8 << 20, 'x');
  // The body is 8 << 20 = 8388608 bytes and 64 * 1024 = 65536 of them come back. Whatever decoding
  // makes of the cut text goes to the callback alone, so the call succeeds.
  auto huge = s.Send(req);
  ASSERT_TRUE(huge);
  EXPECT_EQ(io::ReadAll(*huge->Body).value().size(), size_t{64} * 1024);

  // The 403 becomes an error only after the callback has run. A sender without a response callback
  // returns earlier and would hand the 403 back as a plain response.
  fake->status = 403;
  auto denied = s.Send(req);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), errInvalidAccessOrSecretKey);

  // The account's own host leaves requests as they are.
  loggingSender own{.base = fake,
                    .RequestHost = "core.windows.net",
                    .RequestCallback = {},
                    .ResponseCallback = {},
                    .ErrorCallback = {}};
  fake->status = 200;
  req.Url.Host = "acct.blob.core.windows.net";
  req.Host.clear();
  ASSERT_TRUE(own.Send(req));
  EXPECT_EQ(fake->last.Url.Host, "acct.blob.core.windows.net");
}

TEST(NewObjectLayerTest, RefusesBadAccountsAndKeys) {
  auto fake = std::make_shared<fakeTransport>();
  // Returns the result of NewObjectLayer unchanged, so a refused account or key shows as a false
  // value.
  auto build = [&](std::string account, std::string key) {
    return NewObjectLayer("b", "http://127.0.0.1:9", "",
                          auth::Credentials{.AccessKey = std::move(account),
                                            .SecretKey = std::move(key),
                                            .Expiration = {},
                                            .SessionToken = {},
                                            .Status = {}},
                          false, fake);
  };
  // The accepted pair. Each refused case below changes just one of its two values, which ties the
  // refusal to that value.
  EXPECT_TRUE(build("acct", "a2V5"));
  EXPECT_FALSE(build("AC", "a2V5"));
  EXPECT_FALSE(build("Acct", "a2V5"));
  EXPECT_FALSE(build("acct", ""));
  EXPECT_FALSE(build("acct", "not base64!"));
}

TEST(NewObjectLayerTest, EmulatorKeySelectsPlainHTTP) {
  auto fake = std::make_shared<fakeTransport>();
  // An empty but well-formed container list, so that ListBuckets succeeds and the test gets to
  // look at the scheme.
  fake->body = "<EnumerationResults><Containers/></EnumerationResults>";
  // The second key differs from the emulator's in its first character only, so nearly matching the
  // emulator key is not enough to get plain HTTP. The endpoint names no scheme, which leaves the
  // key to decide.
  for (auto [key, scheme] : {std::pair<std::string, std::string>{std::string(kEmulatorAccountKey), "http"},
                             {std::string(kEmulatorAccountKey).replace(0, 1, "R"), "https"},
                             {"a2V5", "https"}}) {
    auto layer = NewObjectLayer(
        "b", "core.windows.net", "",
        auth::Credentials{.AccessKey = "acct", .SecretKey = key, .Expiration = {}, .SessionToken = {}, .Status = {}},
        false, fake);
    ASSERT_TRUE(layer);
    // The scheme is seen only on a request that went out, hence a real call through the layer.
    ASSERT_TRUE((*layer)->ListBuckets(Context::Background()));
    EXPECT_EQ(fake->last.Url.Scheme, scheme) << key;
  }
}

}  // namespace
}  // namespace vorerero::cmd::azure
