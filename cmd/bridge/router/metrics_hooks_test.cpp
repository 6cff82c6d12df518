/*
 * Exercises the transport of one backend and the S3 client callbacks against local fixtures, then
 * reads the results from the metrics object that cmd::bridgeMetrics() returns.
 * TransportMetricsTest installs a backend lookup whose outcome depends on the prefix of the name,
 * so a test picks its scenario by the backend name it passes. The metrics are shared by the tests
 * and not reset between them. That is why each test uses backend names or label sets of its own,
 * which lets it expect absolute values such as a count of 1.
 */
#include "cmd/bridge/router/metrics_hooks.h"

#include <gtest/gtest.h>

#include "cmd/logger/logger.h"
#include "cmd/metrics/bridge_metrics.h"
#include "pkg/conf/errors.h"
#include "s3client/testing/fixture_server.h"

namespace vorerero::bridge::router::metrics {
namespace {

using s3client::testing::FixtureReply;
using s3client::testing::FixtureRequest;
using s3client::testing::FixtureServer;

class TransportMetricsTest : public ::testing::Test {
 protected:
  // Sets backendByName alone; report and reset stay empty. "unknown-backend" gives the one lookup
  // error that still yields a transport, "broken-backend" gives an error that must fail the
  // construction, and other names are found.
  void SetUp() override {
    SetHookServices({.backendByName = [](const std::string& name) -> Result<conf::Backend> {
      if (name.starts_with("unknown")) return Unexpected(conf::ErrBackendNotFound);
      if (name.starts_with("broken")) return Unexpected(errors::New("database down"));
      // The record carries no provider name. The tests expect the label "amazon" for this
      // endpoint, so changing the endpoint changes the labels they must look for.
      return conf::Backend{.Name = name, .Endpoint = "https://s3.amazonaws.com"};
    }});
  }
  // The services are global, so the lookup is taken out again before tests outside this fixture
  // run.
  void TearDown() override { SetHookServices({}); }

  // Sends method to the fixture through the backend's transport and reads
  // the reply whole.
  void send(s3client::http::RoundTripper& t, const std::string& method, const std::string& body = "") {
    s3client::http::Request req;
    req.Method = method;
    req.Url = *s3client::http::ParseURL("http://" + server_.Endpoint() + "/bucket/key");
    if (!body.empty()) {
      req.Body = std::make_shared<io::StringReader>(body);
      req.ContentLength = static_cast<int64_t>(body.size());
    }
    auto resp = t.RoundTrip(req);
    // A failed ASSERT here returns from send only; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(resp) << resp.error().Message();
    char buf[4096];
    // The reply is drained to the zero-length read before Close. The byte expectations need the
    // whole body, and an HTTP connection with unread reply bytes could not carry the next request.
    while (true) {
      auto n = resp->Body->Read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
    }
    ASSERT_FALSE(resp->Body->Close());
  }

  // An absent series gives -1, which is below every lower bound used here, so a backend that was
  // never counted fails EXPECT_GT instead of crashing on null.
  static double gauge(const vorerero::metrics::Family<vorerero::metrics::Gauge>& f, std::string_view label) {
    const auto* g = f.Find({label});
    return g == nullptr ? -1 : g->Value();
  }

  FixtureServer server_{[](const FixtureRequest&) { return FixtureReply{.Body = std::string(1000, 'r')}; }};
};

TEST_F(TransportMetricsTest, OneConnectTimeForTwoRequestsOnOneConnection) {
  auto& m = cmd::bridgeMetrics();
  auto t = NewPrometheusLoggingTransport("kept-alive", "eu-west-1");
  ASSERT_TRUE(t && *t);
  send(**t, "PUT", std::string(5000, 's'));
  send(**t, "GET");
  // The connect count below means something only if both requests really shared a connection, so
  // this is asserted first.
  ASSERT_EQ(server_.Connections(), 1);
  const auto* connect = m.backendConnectSeconds.Find({"amazon", "eu-west-1"});
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->Count(), 1u);
  EXPECT_EQ(m.backendOperations.Find({"amazon", "eu-west-1", "PUT"})->Value(), 1);
  EXPECT_EQ(m.backendOperations.Find({"amazon", "eu-west-1", "GET"})->Value(), 1);
  // HTTP bytes: bodies and heads both ways.
  EXPECT_GT(gauge(m.backendBytesSent, "kept-alive"), 5000 + 2 * 30);
  EXPECT_GT(gauge(m.backendBytesRead, "kept-alive"), 2 * 1000 + 2 * 30);
  // Two bodies of 1000 bytes and two heads of more than 30 make over 2060. Counting the replies
  // twice would exceed 4120, so the limit of 2800 catches it.
  EXPECT_LT(gauge(m.backendBytesRead, "kept-alive"), 2 * 1000 + 2 * 400);
}

TEST_F(TransportMetricsTest, WithoutProviderOrRegionOnlyBytesCount) {
  auto& m = cmd::bridgeMetrics();
  // The first case has a region but no provider, since its lookup finds nothing; the second has a
  // provider but no region.
  struct Case {
    std::string backend, region;
  } cases[] = {{"unknown-backend", "eu-central-1"}, {"known-backend", ""}};
  for (const auto& c : cases) {
    auto t = NewPrometheusLoggingTransport(c.backend, c.region);
    ASSERT_TRUE(t && *t) << c.backend;
    send(**t, "GET");
    EXPECT_GT(gauge(m.backendBytesRead, c.backend), 1000) << c.backend;
  }
  // Null shows that no series was created at all, not even one with an empty label and a zero
  // value.
  EXPECT_EQ(m.backendConnectSeconds.Find({"", "eu-central-1"}), nullptr);
  EXPECT_EQ(m.backendConnectSeconds.Find({"amazon", ""}), nullptr);
  EXPECT_EQ(m.backendOperations.Find({"amazon", "", "GET"}), nullptr);
}

TEST_F(TransportMetricsTest, AFailedLookupFailsTheConstruction) {
  auto t = NewPrometheusLoggingTransport("broken-backend", "r");
  ASSERT_FALSE(t);
  // The message of the lookup's own error comes through unchanged.
  EXPECT_EQ(t.error().Message(), "database down");
}

TEST_F(TransportMetricsTest, AFailedConnectionAttemptIsTimed) {
  auto& m = cmd::bridgeMetrics();
  auto t = NewPrometheusLoggingTransport("refusing", "ap-south-1");
  ASSERT_TRUE(t && *t);
  s3client::http::Request req;
  // A port nothing listens on: the fixture's, once it is gone.
  int port = 0;
  {
    FixtureServer gone([](const FixtureRequest&) { return FixtureReply{}; });
    port = gone.Port();
  }
  req.Url = *s3client::http::ParseURL("http://127.0.0.1:" + std::to_string(port) + "/b");
  EXPECT_FALSE((*t)->RoundTrip(req));
  const auto* connect = m.backendConnectSeconds.Find({"amazon", "ap-south-1"});
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->Count(), 1u);
  // The attempt is timed although it failed, but no request went out, so the operations family
  // gets no series for these labels.
  EXPECT_EQ(m.backendOperations.Find({"amazon", "ap-south-1", "GET"}), nullptr);
}

TEST(ResponseCallbackTest, OnlyASuccessfulExchangeMarksTheBackendAvailable) {
  auto& avail = cmd::bridgeMetrics().backendAvailable;
  s3client::http::Request req;
  req.Url = *s3client::http::ParseURL("http://127.0.0.1:1/b");
  s3client::http::Response resp;
  resp.StatusCode = 200;
  // Starting from 0 gives the series a known value, so the first callback must leave it and the
  // second must visibly raise it to 1.
  SetBackendAvailable("flaky", 0);
  // The status is 200 here, yet the error decides: the gauge stays at 0.
  GetResponseCallback("flaky", "id", "")(req, resp, std::chrono::system_clock::now(), errors::New("boom"));
  EXPECT_EQ(avail.Find({"flaky"})->Value(), 0);
  resp.StatusCode = 404;  // any status: the backend answered
  GetResponseCallback("flaky", "id", "")(req, resp, std::chrono::system_clock::now(), Error{});
  EXPECT_EQ(avail.Find({"flaky"})->Value(), 1);
}

// Keeps the message text of every level and drops the structured fields, so the checks on hidden
// values cover messages only.
class recordingLogger final : public logger::Logger {
 public:
  void Debug(std::string_view m, const std::vector<LogField>&) override { lines.emplace_back(m); }
  void Info(std::string_view m, const std::vector<LogField>&) override { lines.emplace_back(m); }
  void Error(std::string_view m, const std::vector<LogField>&) override { lines.emplace_back(m); }
  std::vector<std::string> lines;
};

TEST(OutgoingAccessLogTest, SignaturesAndCredentialsInTheQueryAreHidden) {
  auto previous = logger::ProcessLogger();
  auto log = std::make_shared<recordingLogger>();
  logger::ReplaceProcessLogger(log);
  s3client::http::Request req;
  req.Method = "GET";
  // The query mixes X-Amz parameters with the Signature, AWSAccessKeyId and sig forms. Each secret
  // value is a distinct text that can be searched for, and versionId sits between them as a
  // parameter that must survive.
  req.Url = *s3client::http::ParseURL(
      "http://127.0.0.1:1/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDSECRET%2F20260101"
      "&X-Amz-Security-Token=TOKENSECRET&X-Amz-Signature=deadbeefsig&versionId=v1"
      "&Signature=v2sig&AWSAccessKeyId=AKIDV2&sig=azuresig");
  s3client::http::Response resp;
  resp.StatusCode = 200;
  GetRequestCallback("be", "id", "")(req);
  GetResponseCallback("be", "id", "")(req, resp, std::chrono::system_clock::now(), Error{});
  GetResponseCallback("be", "id", "")(req, resp, std::chrono::system_clock::now(), errors::New("boom"));
  // The process logger is restored before the first ASSERT, because an early return would leave
  // the recorder installed for later tests.
  logger::ReplaceProcessLogger(previous);
  // One line per call: the request, the successful response and the failed one.
  ASSERT_EQ(log->lines.size(), 3u);
  for (const auto& line : log->lines) {
    for (const char* secret : {"AKIDSECRET", "TOKENSECRET", "deadbeefsig", "v2sig", "AKIDV2", "azuresig"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
    // The rest of the URL stays as it was sent.
    EXPECT_NE(line.find("/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="), std::string::npos) << line;
    // The trailing ampersand shows that the parameters after versionId are still in place and only
    // their values were replaced.
    EXPECT_NE(line.find("&versionId=v1&"), std::string::npos) << line;
  }
}

TEST(ProviderRegionTest, CountersAddUnderTheirLabels) {
  auto& m = cmd::bridgeMetrics();
  AddProviderRegion(kObjectBytesSent, "wasabi", "us-east-2", "none", 100);
  AddProviderRegion(kObjectBytesSent, "wasabi", "us-east-2", "none", 50);
  // Same labels but another counter name: the 1 must land in its own family and leave the sum 100
  // + 50 = 150 alone.
  AddProviderRegion(kObjectsReceived, "wasabi", "us-east-2", "none", 1);
  EXPECT_EQ(m.providerRegionObjectBytesSent.Find({"wasabi", "us-east-2", "none"})->Value(), 150);
  EXPECT_EQ(m.providerRegionObjectsReceived.Find({"wasabi", "us-east-2", "none"})->Value(), 1);
}

}  // namespace
}  // namespace vorerero::bridge::router::metrics
