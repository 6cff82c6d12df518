// The evaluation against the stand-in extraction server: which request each
// set of candidate policies makes, how the replies are read, and how the
// requests end.
#include "pkg/edp/evaluator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/edp/testing/fake_tika.h"

namespace vorerero::edp {
namespace {

// A file filter alone needs nothing extracted, so a policy made from it causes no request.
const char* const kEncryptPDF = R"({"filetype-filter":{"filetype":["pdf"]}})";

// Takes the conditions as raw JSON, so several can be passed with commas between them. A document
// that fails to parse is reported and replaced by an empty policy.
Policy policy(const std::string& conditions, const std::string& actions) {
  auto p = ParsePolicy(R"({"id":"p","conditions":[)" + conditions + R"(],"actions":)" + actions + "}");
  EXPECT_OK(p) << conditions;
  return p ? *p : Policy();
}
const std::string kEncrypt = R"([{"action":"encrypt"}])";
// The two expiries use different units, so a test can tell from the result which policy set it.
const std::string kExpireDay = R"([{"action":"expire","arguments":{"days":1}}])";
const std::string kExpireYear = R"([{"action":"expire","arguments":{"years":1}}])";

// One fake server serves the whole suite, and SetUp resets it so that neither recorded requests
// nor configured replies leak from one test into the next. The client is a member initialised from
// the server's URL, which works because SetUpTestSuite runs before any fixture object is built.
class EvaluatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tika_ = std::make_unique<testing::FakeTika>(); }
  static void TearDownTestSuite() { tika_.reset(); }
  void SetUp() override { tika_->Reset(); }

  // size replaces the declared object size while the stream still holds only data, which lets a
  // test cross the extraction limit without a large body.
  Result<Evaluation> evaluate(const std::vector<Policy>& policies, const std::string& key, const std::string& data,
                              std::optional<int64_t> size = std::nullopt) {
    io::StringReader in(data);
    return evaluatePolicies(ctx_, policies, {.Bucket = "b", .Object = key, .Size = size.value_or(int64_t(data.size()))},
                            in, client_);
  }
  // The paths requested since the last reset.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : tika_->Requests()) out.push_back(r["path"]);
    return out;
  }

  static inline std::unique_ptr<testing::FakeTika> tika_;
  Context ctx_ = Context::Background();
  TikaClient client_{tika_->URL()};
};

TEST_F(EvaluatorTest, EachPathMakesAtMostOneRequest) {
  // Contains both "secret" and "plan", so each content filter below finds its word.
  const std::string pdf = "%PDF-1.7\nthe secret plan";
  const Policy encryptPDF = policy(kEncryptPDF, kEncrypt);
  const Policy secretText = policy(R"({"filetype-filter":{"filetype":"Any"},"content-filter":["secret"]})", kExpireDay);
  const Policy pdfType = policy(
      R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[{"label":"Content-Type","value":["application/pdf"]}]})",
      kExpireYear);
  const Policy secretPDF = policy(
      R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[{"label":"Content-Type","value":["application/pdf"]}],)"
      R"("content-filter":["plan"]})",
      kExpireDay);
  struct Case {
    const char* name;
    std::vector<Policy> policies;
    std::string key;
    std::vector<std::string> paths;
    bool encrypt;
    std::optional<uint64_t> expiryDays, expiryYears;
  };
  // The path shows what was asked for: /tika for text, /meta for metadata, /rmeta/text for both at
  // once. In the last two rows the policies that match both bring an expiry, and the order
  // decides: pdfType before secretPDF ends with one day, secretText before pdfType ends with one
  // year.
  const Case cases[] = {
      {"no policy", {}, "a.pdf", {}, false, {}, {}},
      {"no file filter includes the key", {encryptPDF}, "a.doc", {}, false, {}, {}},
      {"file filter alone", {encryptPDF}, "a.pdf", {}, true, {}, {}},
      {"text, and the file-only policy still applies", {encryptPDF, secretText}, "a.pdf", {"/tika"}, true, 1, {}},
      {"metadata", {encryptPDF, pdfType}, "a.pdf", {"/meta"}, true, {}, 1},
      {"metadata and text from one request", {pdfType, secretPDF}, "x.pdf", {"/rmeta/text"}, false, 1, {}},
      {"metadata and text, the later policy's expiry wins",
       {secretText, pdfType},
       "x.pdf",
       {"/rmeta/text"},
       false,
       {},
       1},
  };
  for (const Case& c : cases) {
    tika_->Reset();
    auto e = evaluate(c.policies, c.key, pdf);
    ASSERT_OK(e) << c.name;
    EXPECT_EQ(paths(), c.paths) << c.name;
    EXPECT_EQ(e->Encrypt, c.encrypt) << c.name;
    EXPECT_EQ(e->ExpirationParams.has_value(), c.expiryDays || c.expiryYears) << c.name;
    if (e->ExpirationParams) {
      // The unit of the losing policy must read 0, because an expiry is replaced as a whole and
      // not merged field by field.
      EXPECT_EQ(e->ExpirationParams->Days, c.expiryDays.value_or(0)) << c.name;
      EXPECT_EQ(e->ExpirationParams->Years, c.expiryYears.value_or(0)) << c.name;
    }
  }
}

// A condition is tried only where its own file filter reaches: a ".tmp"
// condition with a content filter never acts on a PDF.
TEST_F(EvaluatorTest, ConditionsOutsideTheirFileFilterNeverMatch) {
  // The empty word would match any text, so Encrypt would be set if the first condition were tried
  // on this key. The second condition makes the policy a candidate and causes the request, but its
  // word is not in the text.
  const Policy p = policy(R"({"filetype-filter":{"filetype":["tmp"]},"content-filter":[""]},)"
                          R"({"filetype-filter":{"filetype":["pdf"]},"content-filter":["absent"]})",
                          kEncrypt);
  auto e = evaluate({p}, "a.pdf", "%PDF-1.7\nsome text");
  ASSERT_OK(e);
  EXPECT_EQ(paths(), std::vector<std::string>{"/tika"});
  EXPECT_FALSE(e->Encrypt);
}

TEST_F(EvaluatorTest, EmptyObjectMakesNoRequestAndOnlyFileOnlyConditionsMatch) {
  // The empty metadata list still counts as a filter. With an object of zero bytes there is no
  // metadata to hold it against, so the condition fails and no expiry is set, although the same
  // list holds for any metadata that was extracted.
  const Policy anyType = policy(R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[]})", kExpireDay);
  auto e = evaluate({policy(kEncryptPDF, kEncrypt), anyType}, "a.pdf", "");
  ASSERT_OK(e);
  EXPECT_TRUE(paths().empty());
  EXPECT_TRUE(e->Encrypt);
  EXPECT_FALSE(e->ExpirationParams);
}

TEST_F(EvaluatorTest, TextIsExtractedUpTo128MillionBytes) {
  const Policy secret = policy(R"({"filetype-filter":{"filetype":"Any"},"content-filter":["secret"]})", kEncrypt + "");
  const Policy secretExpires = policy(R"({"filetype-filter":{"filetype":"Any"},"content-filter":["secret"]})",
                                      R"([{"action":"encrypt"},{"action":"expire","arguments":{"days":1}}])");
  const Policy pdfType = policy(
      R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[{"label":"Content-Type","value":["application/pdf"]}]})",
      kExpireYear);
  // The declared size decides; the stream stays small.
  const std::string pdf = "%PDF-1.7\nno such word";
  struct Case {
    const char* name;
    std::vector<Policy> policies;
    int64_t size;
    std::vector<std::string> paths;
    bool encrypt;
    std::optional<uint64_t> expiryDays, expiryYears;
  };
  // The limit itself is still read: 128'000'000 is not above it, and the missing word leaves
  // nothing set. One byte more and the content condition holds untested, which brings the
  // encryption but not the one day. In the last row the year comes from pdfType, whose metadata
  // condition was fully tested.
  const Case cases[] = {
      {"at the limit the text is read", {secretExpires}, 128'000'000, {"/tika"}, false, {}, {}},
      {"above it, content conditions hold without a request", {secret}, 128'000'001, {}, true, {}, {}},
      {"but the expiry they alone bring is withheld", {secretExpires}, 128'000'001, {}, true, {}, {}},
      {"with metadata needed only /meta runs", {secretExpires, pdfType}, 128'000'001, {"/meta"}, true, {}, 1},
  };
  for (const Case& c : cases) {
    tika_->Reset();
    auto e = evaluate(c.policies, "a.pdf", pdf, c.size);
    ASSERT_OK(e) << c.name;
    EXPECT_EQ(paths(), c.paths) << c.name;
    EXPECT_EQ(e->Encrypt, c.encrypt) << c.name;
    EXPECT_EQ(e->ExpirationParams.has_value(), c.expiryDays || c.expiryYears) << c.name;
    if (e->ExpirationParams) {
      EXPECT_EQ(e->ExpirationParams->Years, c.expiryYears.value_or(0)) << c.name;
    }
  }
}

TEST_F(EvaluatorTest, UnsupportedTypesAreTikaErrorMetadata) {
  // Replies with status 415 or 422 are not failures: they become metadata under the label
  // Tika-Error with the status as its value, so a policy can select objects the server cannot
  // read.
  const Policy unsupported = policy(
      R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[{"label":"Tika-Error","value":["415","422"]}]})",
      kEncrypt);
  // The empty word matches even an empty text, so a missing expiry proves that there was no text
  // at all.
  const Policy anyText = policy(R"({"filetype-filter":{"filetype":"Any"},"content-filter":[""]})", kExpireDay);
  // The length is given because the first byte is zero. Without it the string would be empty, and
  // an empty object makes no request.
  const std::string binary("\x00\x01\x02", 3);
  for (int status : {415, 422}) {
    tika_->Reset();
    tika_->Config({{"unsupported_status", status}});
    auto meta = evaluate({unsupported}, "a.bin", binary);
    ASSERT_OK(meta);
    EXPECT_TRUE(meta->Encrypt) << status;
    auto text = evaluate({anyText}, "a.bin", binary);
    ASSERT_OK(text);
    EXPECT_FALSE(text->ExpirationParams) << status;
    auto both = evaluate({unsupported, anyText}, "a.bin", binary);
    ASSERT_OK(both);
    EXPECT_TRUE(both->Encrypt) << status;
    EXPECT_FALSE(both->ExpirationParams) << status;
    // Three evaluations, one request each, in the order they were made.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/meta", "/tika", "/rmeta/text"}));
  }
}

TEST_F(EvaluatorTest, ServerFailuresAreErrors) {
  const Policy anyText = policy(R"({"filetype-filter":{"filetype":"Any"},"content-filter":["x"]})", kEncrypt);
  struct Case {
    nlohmann::json config;
    std::string message;
  };
  // Other statuses fail the evaluation with the status in the message. The rmeta_raw rows replace
  // the body of the combined reply: it has to be an array, and a field has to be a string or a
  // list holding nothing but strings.
  const Case cases[] = {
      {{{"status", 500}}, "response code 500"},
      {{{"status", 404}}, "response code 404"},
      {{{"rmeta_raw", "not json"}}, "tika: the reply is not a JSON array"},
      {{{"rmeta_raw", R"([{"n": 5}])"}}, "tika: field \"n\" holds no text"},
      {{{"rmeta_raw", R"([{"n": ["a", 5]}])"}}, "tika: field \"n\" holds no text"},
  };
  // The empty metadata filter is what sends this policy to /rmeta/text, the path that rmeta_raw
  // governs. With the content filter alone the request would go to /tika.
  const Policy both =
      policy(R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[],"content-filter":["x"]})", kEncrypt);
  for (const Case& c : cases) {
    tika_->Reset();
    tika_->Config(c.config);
    auto e = evaluate({both}, "a.txt", "text");
    // A server failure ends the whole evaluation, so it cannot be mistaken for an object that no
    // policy matches.
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error().Message(), c.message);
  }
  // The same status on the path that asks for text only.
  tika_->Reset();
  tika_->Config({{"status", 500}});
  auto e = evaluate({anyText}, "a.txt", "text");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "response code 500");
}

TEST_F(EvaluatorTest, RecursiveMetadataReplies) {
  const Policy noMetadataFilter = policy(R"({"filetype-filter":{"filetype":"Any"}})", kEncrypt);
  const Policy withBoth =
      policy(R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[],"content-filter":[""]})", kExpireDay);
  // An empty array is a valid reply that brings neither metadata nor texts. The empty metadata
  // filter still holds, so it is the content filter, which needs at least one text, that fails.
  // The policy with a file filter alone is applied regardless.
  tika_->Config({{"rmeta_raw", "[]"}});
  auto e = evaluate({noMetadataFilter, withBoth}, "a.txt", "text");
  ASSERT_OK(e);
  EXPECT_TRUE(e->Encrypt);
  EXPECT_FALSE(e->ExpirationParams) << "no texts: no content condition holds";
  // Only the first document counts; its content is the text.
  tika_->Config({{"rmeta_raw", R"([{"a":"b","X-TIKA:content":"zzz"},{"X-TIKA:content":"embedded"}])"}});
  // The metadata entry matches the first document, so only the word can fail the condition:
  // "embedded" stands in the second document's content, which is not searched.
  const Policy embedded = policy(
      R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[{"label":"a","value":["b"]}],"content-filter":["embedded"]})",
      kExpireDay);
  auto first = evaluate({embedded}, "a.txt", "text");
  ASSERT_OK(first);
  EXPECT_FALSE(first->ExpirationParams);
}

TEST(MetaReply, LinesOfTwoNonEmptyFields) {
  // A line counts when it has exactly two fields that are not empty before unquoting, so "a,b,c",
  // ",empty" and "empty," are dropped while a label of two quotes is kept as the empty label.
  // Quotes go only as a pair around the field: a lone quote stays, and so do those in the "cr"
  // line, whose value ends in a carriage return. A repeated label keeps its last value, and the
  // last line needs no newline.
  const Metadata md = parseMetaReply(
      "\"Content-Type\",\"application/pdf\"\n"
      "a,b,c\n"
      ",empty\n"
      "empty,\n"
      "\"q\",\"\n"
      "cr,\"v\"\r\n"
      "dup,1\n"
      "dup,2\n"
      "\"\",x");
  const Metadata want = {
      {"Content-Type", {"application/pdf"}}, {"q", {"\""}}, {"cr", {"\"v\"\r"}}, {"dup", {"2"}}, {"", {"x"}}};
  EXPECT_EQ(md, want);
}

TEST_F(EvaluatorTest, ObjectIsStreamedChunkedWithoutHeadersOfOurOwn) {
  const Policy pdfType = policy(
      R"({"filetype-filter":{"filetype":"Any"},"metadata-filter":[{"label":"Content-Type","value":["text/plain"]}]})",
      kEncrypt);
  // Three mebibytes, 3,145,728 bytes, all of which the server must count. The body goes out
  // chunked although the object's size is known to the evaluator.
  const std::string data(3 << 20, 'x');
  ASSERT_OK(evaluate({pdfType}, "big.txt", data));
  auto requests = tika_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["bytes"], data.size());
  EXPECT_EQ(requests[0]["chunked"], true);
  EXPECT_FALSE(requests[0]["headers"].contains("accept"));
  EXPECT_FALSE(requests[0]["headers"].contains("expect"));
  EXPECT_FALSE(requests[0]["headers"].contains("content-type"));
}

TEST_F(EvaluatorTest, StalledServerEndsWithTheContextOrTheIdleTimeout) {
  const Policy anyText = policy(R"({"filetype-filter":{"filetype":"Any"},"content-filter":["x"]})", kEncrypt);
  // The stall outlasts each limit tried below, so every case has to end by its own limit and not
  // by a late reply.
  tika_->Config({{"stall", 30}});
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    io::StringReader in("text");
    auto e = evaluatePolicies(ctx, {anyText}, {.Bucket = "b", .Object = "a.txt", .Size = 4}, in, client_);
    // Called only after the evaluation has returned, so the error stems from the deadline and not
    // from this cancellation.
    cancel();
    EXPECT_THAT(e, vorerero::testing::IsError(ErrDeadlineExceeded));
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the evaluation starts, which must give the same error as a cancellation in
    // mid-request.
    cancel();
    io::StringReader in("text");
    auto e = evaluatePolicies(ctx, {anyText}, {.Bucket = "b", .Object = "a.txt", .Size = 4}, in, client_);
    EXPECT_THAT(e, vorerero::testing::IsError(ErrCanceled));
  }
  {
    // Cancelled while the server sits on the request: it ends long before
    // the stall or the idle time-out would end it.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The init-capture gives the thread its own copy of cancel, since capturing a structured
    // binding by its plain name is not portable.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    io::StringReader in("text");
    const auto start = std::chrono::steady_clock::now();
    auto e = evaluatePolicies(ctx, {anyText}, {.Bucket = "b", .Object = "a.txt", .Size = 4}, in, client_);
    // Joined before the checks, because destroying a thread that is still joinable would terminate
    // the program.
    canceller.join();
    EXPECT_THAT(e, vorerero::testing::IsError(ErrCanceled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // The context used here never ends, so the idle time-out alone can stop the request. It shows up
  // as an error that names the request and not as a context error.
  TikaClient impatient(tika_->URL(), {.IdleTimeout = std::chrono::seconds(1)});
  io::StringReader in("text");
  auto e = evaluatePolicies(ctx_, {anyText}, {.Bucket = "b", .Object = "a.txt", .Size = 4}, in, impatient);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("tika: PUT"), std::string::npos) << e.error().Message();
}

TEST_F(EvaluatorTest, ServerDownIsATransportError) {
  // Nothing is expected to listen on port 1, so the connection itself fails. The exact wording
  // depends on the system, hence the check for any message at all.
  TikaClient down("http://127.0.0.1:1");
  EXPECT_FALSE(down.CheckConnectivity(ctx_).Message().empty());
  // The server is reachable here, but a status other than success also fails the check, with the
  // same wording as a failed extraction.
  tika_->Config({{"version_status", 404}});
  EXPECT_EQ(client_.CheckConnectivity(ctx_).Message(), "response code 404");
  tika_->Reset();
  EXPECT_OK(client_.CheckConnectivity(ctx_));

  // A server that accepts and does not answer fails the check within the
  // connect time, not the idle time meant for documents.
  tika_->Config({{"stall", 60}});
  TikaClient stalled(tika_->URL(), {.ConnectTimeout = std::chrono::seconds(1)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(stalled.CheckConnectivity(ctx_), vorerero::testing::IsError(ErrDeadlineExceeded));
  // The bound lies well below the configured stall, so the test fails if the check waits for the
  // server to answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  tika_->Reset();
}

}  // namespace
}  // namespace vorerero::edp
