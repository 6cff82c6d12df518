/*
 * Checks the log from two sides. The fixture swaps the process-wide logger for one that records,
 * sends requests through the middleware into an in-memory reply and compares the captured entries.
 * The plain tests call the URL, label and id helpers directly, without a logger. Because the
 * logger is shared by the process, the fixture has to put the previous one back after each test.
 */
#include "cmd/server/request_log.h"

#include <gtest/gtest.h>

#include "cmd/errors/api_error_response.h"
#include "cmd/logger/logger.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {
namespace {

struct recorded {
  std::string level, message, node;
};

// Stores entries in call order, so the arrival entry comes before the closing one.
class recordingLogger final : public logger::Logger {
 public:
  void Debug(std::string_view m, const std::vector<LogField>& f) override { add("debug", m, f); }
  void Info(std::string_view m, const std::vector<LogField>& f) override { add("info", m, f); }
  void Error(std::string_view m, const std::vector<LogField>& f) override { add("error", m, f); }
  std::vector<recorded> entries;

 private:
  void add(std::string level, std::string_view m, const std::vector<LogField>& f) {
    // The first field must hold a string; logRequest puts Node there.
    entries.push_back({std::move(level), std::string(m), f.empty() ? "" : std::get<std::string>(f.front().Val)});
  }
};

class RequestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = logger::ProcessLogger();
    log_ = std::make_shared<recordingLogger>();
    logger::ReplaceProcessLogger(log_);
  }
  // Without this, later tests in the process would go on logging into this fixture's recorder.
  void TearDown() override { logger::ReplaceProcessLogger(previous_); }

  // The two entries of one request without their clock text.
  std::vector<recorded> serve(http::Handler h, http::Request r) {
    http::testing::ResponseRecorder rec;
    setRequestLogHandler(std::move(h))(rec, r);
    auto out = log_->entries;
    // The clock text varies, so each message is cut to start at " +" or, failing that, at " -".
    // The leading space stays, and the expected texts include it.
    for (auto& e : out)
      e.message =
          e.message.substr(e.message.find(" +") == std::string::npos ? e.message.find(" -") : e.message.find(" +"));
    // Lets one test call serve repeatedly and get just the entries of the latest request.
    log_->entries.clear();
    return out;
  }

  std::shared_ptr<logger::Logger> previous_;
  std::shared_ptr<recordingLogger> log_;
};

http::Request get(std::string path, std::string query = "") {
  http::Request r;
  r.Method = "GET";
  r.URL.Path = std::move(path);
  r.URL.RawQuery = std::move(query);
  r.Host = "h:9090";
  return r;
}

// A client correlates an error document with the reply's header.
TEST_F(RequestLog, ErrorDocumentsNameTheRequestIdOfTheirReply) {
  std::string seenID;
  auto notFound = [&](http::ResponseWriter& w, http::Request& r) {
    // Dereferencing relies on the middleware having stored the id in the context before the
    // handler runs.
    seenID = *r.Ctx.Value(reqtrace::RequestIDKey);
    WriteErrorResponse(w, ErrNoSuchKey, r.URL);
  };
  http::testing::ResponseRecorder rec;
  http::Request r = get("/b/k");
  // Called without serve, because the test needs the reply's headers and body rather than the log
  // entries.
  setRequestLogHandler(notFound)(rec, r);
  EXPECT_EQ(http::HeaderGet(rec.Headers(), "x-amz-request-id"), seenID);
  EXPECT_NE(rec.Body.find("<RequestId>" + seenID + "</RequestId>"), std::string::npos) << rec.Body;
  EXPECT_FALSE(seenID.empty());
}

TEST_F(RequestLog, EntriesOfASuccessAndOfAnErrorReply) {
  std::string seenID;
  auto ok = [&](http::ResponseWriter& w, http::Request& r) {
    // No WriteHeader call follows, so the 200 expected below is the writer's default.
    seenID = *r.Ctx.Value(reqtrace::RequestIDKey);
    (void)w.Write(std::string_view("hello"));
  };
  auto e = serve(ok, get("/b/k"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(seenID.size(), 27u);
  // Two spaces follow GET because the method is padded to four characters before the separator.
  EXPECT_EQ(e[0].message, " +" + seenID + " GET  http://h:9090/b/k AN HTTP/1.1");
  EXPECT_EQ(e[0].level, "info");
  EXPECT_EQ(e[0].node, "Frontend");
  // 29 characters are the " -" and the 27 of the id.
  EXPECT_EQ(e[1].message.substr(0, 29), " -" + seenID);
  // The status is padded to four characters too, and 5 is the length of "hello".
  EXPECT_NE(e[1].message.find(" 200  5b "), std::string::npos) << e[1].message;
  EXPECT_EQ(e[1].level, "info");

  auto notFound = [](http::ResponseWriter& w, http::Request& r) { WriteErrorResponse(w, ErrNoSuchKey, r.URL); };
  e = serve(notFound, get("/b/k"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].level, "error");
  // In an error entry the message stands directly before the status.
  EXPECT_NE(e[1].message.find(" The specified key does not exist. 404 "), std::string::npos) << e[1].message;
}

TEST_F(RequestLog, ObjectDataIsNeverReadAsAnError) {
  // A partial-content reply whose data looks like an error document.
  auto ranged = [](http::ResponseWriter& w, http::Request&) {
    // A status below 400 keeps the body out of the error buffer, so its XML is never parsed.
    w.WriteHeader(206);
    (void)w.Write(std::string_view("<Error><Code>X</Code><Message>forged</Message></Error>"));
  };
  auto e = serve(ranged, get("/b/k"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].level, "info");
  EXPECT_EQ(e[1].message.find("forged"), std::string::npos);
}

// Each case compares the full URL text, so order, separators and the spelling of keys must survive
// the masking. The path matters as well: tokens are cut only under "/vorerero/", while signatures
// and credentials are hidden on both kinds of path.
TEST(RequestLogText, QuerySecretsAreHidden) {
  struct Case {
    std::string path, query, want;
  };
  const Case cases[] = {
      {"/vorerero/download/b/k", "token=aaa.bbb.ccc&x=1", "token=aaa.bbb&x=1"},
      {"/vorerero/download/b/k", "token=abc", "token=<hidden>"},
      {"/vorerero/download/b/k", "a=1&token=.abc", "a=1&token=<hidden>"},
      {"/vorerero/download/b/k", "token=&x=1", "token=<hidden>&x=1"},
      // An S3 path keeps a token parameter but not presigned secrets.
      {"/b/k", "token=aaa.bbb.ccc", "token=aaa.bbb.ccc"},
      {"/b/k", "X-Amz-Credential=AK%2F20240101&X-Amz-Signature=abc&x-amz-security-token=t&a=1",
       "X-Amz-Credential=<hidden>&X-Amz-Signature=<hidden>&x-amz-security-token=<hidden>&a=1"},
      {"/b/k", "AWSAccessKeyId=AK&Signature=s&Expires=1", "AWSAccessKeyId=<hidden>&Signature=<hidden>&Expires=1"},
      // The query parser decodes keys, so an escaped key still signs the request.
      {"/b/k", "X-Amz-%53ignature=abc&%41WSAccessKeyId=AK", "X-Amz-%53ignature=<hidden>&%41WSAccessKeyId=<hidden>"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.query);
    EXPECT_EQ(requestURLText(r), "http://h:9090" + c.path + "?" + c.want) << c.query;
  }
}

TEST(RequestLogText, AuthLabels) {
  // Builds a request with at most one header; an empty header name leaves the headers untouched,
  // for anonymous and query-signed cases.
  auto with = [](const std::string& header, std::string value, std::string query = "") {
    auto r = get("/b", std::move(query));
    if (!header.empty()) r.Header[header] = {std::move(value)};
    return r;
  };
  EXPECT_EQ(getRequestAuthTypeLabel(with("", ""), ""), "AN");
  EXPECT_EQ(getRequestAuthTypeLabel(with("Authorization", "AWS4-HMAC-SHA256 x"), ""), "V4");
  // A credential in the query alone counts as presigned and shares the label of a signed header.
  EXPECT_EQ(getRequestAuthTypeLabel(with("", "", "X-Amz-Credential=x"), ""), "V4");
  EXPECT_EQ(getRequestAuthTypeLabel(with("Authorization", "AWS a:b"), ""), "V2");
  EXPECT_EQ(getRequestAuthTypeLabel(with("Authorization", "Bearer t"), ""), "??");
  // The same header gave "V4" above; the provider key overrides it.
  EXPECT_EQ(getRequestAuthTypeLabel(with("Authorization", "AWS4-HMAC-SHA256 x"), "azure"), "V1");
}

TEST(KSUID, KnownEncodings) {
  const unsigned char zero[16] = {};
  // Zero shows the padding: every division leaves remainder 0, the digit "0".
  EXPECT_EQ(encodeKSUID(0, zero), "000000000000000000000000000");
  unsigned char max[16];
  std::fill(std::begin(max), std::end(max), 0xff);
  // The largest 20-byte value still fits in 27 digits, so no input can overflow the text.
  EXPECT_EQ(encodeKSUID(0xffffffff, max), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  auto a = newKSUID(), b = newKSUID();
  EXPECT_EQ(a.size(), 27u);
  // Holds even within one second: both ids come from successive states of this thread's generator,
  // and the timestamp alone would not tell them apart.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorerero::cmd
