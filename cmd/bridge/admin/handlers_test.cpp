/*
 * Drives the admin API's token, reply, body-reading, access-check and service-information code
 * against a response recorder in place of a connection. The fixture plugs lambdas over its own
 * members into handlerServices, so a test steers the handlers by changing those members between
 * calls. Init requests are built by hand, so that body and declared length can disagree; requests
 * for the checked endpoints go through a client request that is signed and then converted. JSON
 * error bodies are compared whole, which pins their wording, member order and closing newline.
 */
#include "cmd/bridge/admin/handlers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/testing/stub_bridge.h"
#include "cmd/errors/api_error_values.h"
#include "pkg/http/testing/response_recorder.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::bridge::admin {
namespace {

using http::testing::ResponseRecorder;

constexpr std::string_view kAdminKey = "ADMINKEY01234567";
constexpr std::string_view kAdminSecret = "admin-secret-key";
constexpr std::string_view kUserKey = "USERKEY012345678";
constexpr std::string_view kUserSecret = "user-secret-key";
constexpr std::string_view kToken = "init-token-of-the-test";

// The administrator is whoever holds the admin key.
class AdminBridge : public testing::StubBridge {
 public:
  // Key and secret must both match, so a request correctly signed with the user key is still no
  // administrator; AdministratorCheck needs such a caller to reach AdminRequiredError.
  bool IsAdminCredential(const auth::Credentials& c) override {
    return c.AccessKey == kAdminKey && c.SecretKey == kAdminSecret;
  }
};

// The declared length is a parameter of its own and is not derived from body: 100 over a shorter
// body plays a client that stops early, and -1 one that declares no length.
http::Request withBody(std::string method, std::string path, std::string body, int64_t declared) {
  http::Request r;
  r.Method = std::move(method);
  r.URL.Path = std::move(path);
  r.RemoteAddr = "127.0.0.1:50000";
  r.ContentLength = declared;
  r.Body = std::make_shared<io::StringReader>(std::move(body));
  return r;
}

http::Request initRequest(std::string body) {
  // The size is taken before body is moved. Written as an argument of the call below, it could be
  // read from an emptied string, as the order of evaluating arguments is not fixed.
  auto n = static_cast<int64_t>(body.size());
  return withBody("PUT", "/vorerero/api/v1/admin/init", std::move(body), n);
}

// Signing comes before the conversion, so the server-side request carries the headers the
// signature produced. The current time is used to keep the signature fresh whenever the test runs.
http::Request signedBy(std::string_view key, std::string_view secret, const std::string& url) {
  auto c = cmd::testing::clientRequest("GET", url);
  s3client::signer::SignV4At(c, key, secret, "", "us-east-1", "s3", std::chrono::system_clock::now());
  auto r = cmd::testing::fromClient(c);
  r.RemoteAddr = "127.0.0.1:50000";
  cmd::testing::storeCredential(r, key, secret);  // as the middleware does
  return r;
}

// Doubled braces are fmt's form of a literal brace. The arguments are inserted unescaped, so they
// must hold no quote or backslash.
std::string errorBody(std::string_view error, std::string_view code) {
  return fmt::format("{{\"error\":\"{}\",\"code\":\"{}\"}}\n", error, code);
}

class AdminAPITest : public ::testing::Test {
 protected:
  // The lambdas capture this and read the members when called. The copies of services_ that
  // handlers() gives out therefore still see later changes to token_ or fail_, but must not
  // outlive the fixture.
  AdminAPITest() {
    services_.initToken = [this] { return token_; };
    // Counts the attempt first, whatever its outcome, so a count of zero proves the callback was
    // never reached. fail_ is looked at before initialised_, which lets a failure be provoked even
    // after the administrator exists.
    services_.createAdminUserCredentials = [this]() -> Result<adminUserCredentials> {
      ++creations_;
      if (fail_) return Unexpected(errors::New("database down"));
      if (initialised_) return adminUserCredentials{.keys = std::nullopt, .existed = true};
      initialised_ = true;
      return adminUserCredentials{.keys = AdminInit{.AccessKey = "NEWKEY", .SecretKey = "NEWSECRET"}};
    };
    // Three outcomes from one member: unset gives an error, as for a missing login token, while
    // false and true are the answer itself.
    services_.isRequestFrorAdazi = [this](const http::Request&) -> Result<bool> {
      if (!consoleAdmin_) return Unexpected(errors::New("JWT token missing"));
      return *consoleAdmin_;
    };
  }

  // Builds a new set of handlers per call, so whatever must last between calls lives in the
  // fixture. The start time lies two seconds back to give the uptime a known lower bound.
  vorereroHandlers handlers() {
    serverValues v{
        .addr = ":9090", .startTime = std::chrono::system_clock::now() - std::chrono::seconds(2), .stats = stats_};
    return vorereroHandlers(bridge_, std::move(v), services_);
  }

  ResponseRecorder init(http::Request r) {
    ResponseRecorder w;
    handlers().AdminInitHandler(w, r);
    return w;
  }

  cmd::testing::FakeIAM iam_{{{std::string(kAdminKey), {std::string(kAdminSecret), "admin"}},
                              {std::string(kUserKey), {std::string(kUserSecret), "alice"}}}};
  std::shared_ptr<AdminBridge> bridge_ = std::make_shared<AdminBridge>();
  std::shared_ptr<connStats> stats_ = std::make_shared<connStats>();
  handlerServices services_;
  std::string token_ = std::string(kToken);
  bool initialised_ = false;
  bool fail_ = false;
  int creations_ = 0;
  std::optional<bool> consoleAdmin_;
};

// The token leaves the environment once read: a child process, or a look
// at /proc/<pid>/environ, finds no trace of it.
TEST(InitTokenTest, TakenOutOfTheEnvironment) {
  ASSERT_EQ(::setenv("VORERERO_INIT_TOKEN", "tok-123", 1), 0);
  // The pointer must be fetched before takeInitToken runs. Afterwards getenv no longer finds the
  // variable, and the wiping of its bytes could not be observed.
  const char* stored = std::getenv("VORERERO_INIT_TOKEN");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(takeInitToken(), "tok-123");
  EXPECT_EQ(std::getenv("VORERERO_INIT_TOKEN"), nullptr);
  // glibc keeps the string it made; its bytes are wiped.
  EXPECT_EQ(std::string_view(stored, 7), std::string_view("\0\0\0\0\0\0\0", 7));
  // A second read comes back empty because the first removed the variable. The value therefore has
  // to be handed on, as defaultHandlerServices does with its argument.
  EXPECT_EQ(takeInitToken(), "");
  EXPECT_EQ(defaultHandlerServices("t").initToken(), "t");
}

TEST(AdminReplyTest, HeadersBodyAndEscaping) {
  ResponseRecorder w;
  // Set beforehand to show that the reply replaces a content type already present instead of
  // keeping it.
  http::HeaderSet(w.Headers(), "Content-Type", "text/plain");
  writeAPIResponse(w, std::nullopt, 204);
  EXPECT_EQ(w.Code, 204);
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/json");
  EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Server"), serverHeader());
  EXPECT_TRUE(serverHeader().starts_with("Vorerero/3.2.6 (")) << serverHeader();
  EXPECT_EQ(w.Body, "");
  EXPECT_EQ(w.Flushes, 0);

  ResponseRecorder j;
  writeAPIResponse(j, nlohmann::ordered_json{{"name", "<a&b>"}}, 200);
  EXPECT_EQ(j.Body, "{\"name\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(j.Flushes, 1);

  // 500 has no row of its own.
  ResponseRecorder e;
  // The KMS handlers answer failed store reads with this same value, so this case also pins what
  // their callers receive.
  writeAPIErrorResponse(e, static_cast<cmd::APIErrorCode>(500));
  EXPECT_EQ(e.Code, 500);
  EXPECT_EQ(e.Body, errorBody("We encountered an internal error, please try again.", "InternalError"));
}

// The limit is inclusive: 1024 bytes pass and 1025 are refused. A declared length of -1 is
// accepted only with an empty body; with bytes behind it, it fails like a body longer than
// declared.
TEST(AdminReplyTest, ReadRequestBodyChecksTheDeclaredLength) {
  struct Case {
    const char* name;
    std::string body;
    int64_t declared;
    Error want;  // none: the body comes back
  };
  const std::vector<Case> cases = {
      {"exact", "abc", 3, {}},
      {"nothing", "", 0, {}},
      {"no length, no body", "", -1, {}},
      {"above the limit", std::string(1025, 'x'), 1025, cmd::errContentLengthTooLarge},
      {"at the limit", std::string(1024, 'x'), 1024, {}},
      {"ends early", "ab", 3, cmd::errBodyTooShort},
      {"no length but a body", "abc", -1, cmd::errBodyTooLong},
      {"longer than declared", "abcd", 3, cmd::errBodyTooLong},
  };
  for (const auto& c : cases) {
    auto r = withBody("PUT", "/", c.body, c.declared);
    auto got = readRequestBody(r, 1024);
    // An empty Error counts as false and selects the success branch. The ASSERT in each branch
    // ends the test at a mismatch, before error() or the value is read from a result that does not
    // hold it.
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.body) << c.name;
    }
  }
}

// Tells the two kinds of refusal apart: a readable body whose token does not match gets 403, while
// a body that cannot be read or parsed gets 400. Each case brings its own configured token.
TEST_F(AdminAPITest, InitRefusals) {
  struct Case {
    const char* name;
    std::string envToken;
    http::Request req;
    int status;
    std::string body;
  };
  const std::string good = fmt::format("{{\"token\":\"{}\"}}", kToken);
  const std::string denied = errorBody("Access Denied.", "AccessDenied");
  std::vector<Case> cases;
  // With no token configured, even a well-formed token is denied, so an unset variable closes the
  // endpoint.
  cases.push_back({"no token in the environment", "", initRequest(good), 403, denied});
  // Differs from kToken only in the case of its last letter, so the comparison must cover the full
  // length and respect case. Keep this text in step with kToken.
  cases.push_back(
      {"wrong token", std::string(kToken), initRequest("{\"token\":\"init-token-of-the-tesT\"}"), 403, denied});
  cases.push_back({"a prefix of the token", std::string(kToken), initRequest("{\"token\":\"init\"}"), 403, denied});
  // A missing member is a wrong token and gives 403; the number in the next case breaks the format
  // and gives 400.
  cases.push_back({"no token in the body", std::string(kToken), initRequest("{}"), 403, denied});
  cases.push_back({"token of the wrong type", std::string(kToken), initRequest("{\"token\":5}"), 400,
                   errorBody("The JSON you provided was not well-formed or did not validate against our published "
                             "format.",
                             "VorereroMalformedJSON")});
  cases.push_back({"no body", std::string(kToken), initRequest(""), 400,
                   errorBody("The JSON you provided was not well-formed or did not validate against our published "
                             "format.",
                             "VorereroMalformedJSON")});
  // Spaces are not valid JSON either, but the size error is expected, which shows that the length
  // is judged before the parsing.
  cases.push_back({"body over 1024 bytes", std::string(kToken), initRequest(std::string(1025, ' ')), 400,
                   errorBody("Your request was too big.", "MaxMessageLengthExceeded")});
  cases.push_back({"body without a declared length", std::string(kToken),
                   withBody("PUT", "/vorerero/api/v1/admin/init", good, -1), 400,
                   errorBody("Your request was too big.", "MaxMessageLengthExceeded")});
  // The body is 34 bytes long against 100 declared, so the reader runs out 66 bytes early. The
  // token in it is correct and still does not help.
  cases.push_back({"body shorter than declared", std::string(kToken),
                   withBody("PUT", "/vorerero/api/v1/admin/init", good, 100), 400,
                   errorBody("You did not provide the number of bytes specified by the Content-Length HTTP header.",
                             "IncompleteBody")});
  for (auto& c : cases) {
    // Must be set before init, since the handler asks for the token during the call.
    token_ = c.envToken;
    auto w = init(std::move(c.req));
    EXPECT_EQ(w.Code, c.status) << c.name;
    EXPECT_EQ(w.Body, c.body) << c.name;
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/json") << c.name;
  }
  // None of the refusals may get as far as creating credentials.
  EXPECT_EQ(creations_, 0);
}

// A correct token works once; repeating it gets 400 with an empty body, and no keys are shown
// again. The extra member "other" shows that unknown members are ignored.
TEST_F(AdminAPITest, InitOnceThenRefusedWithTheSameToken) {
  const std::string good = fmt::format("{{\"token\":\"{}\",\"other\":1}}", kToken);
  auto first = init(initRequest(good));
  EXPECT_EQ(first.Code, 200);
  EXPECT_EQ(first.Body, "{\"accessKey\":\"NEWKEY\",\"secretKey\":\"NEWSECRET\"}\n");
  for (int i = 0; i < 2; ++i) {
    auto again = init(initRequest(good));
    EXPECT_EQ(again.Code, 400);
    EXPECT_EQ(again.Body, "");
    EXPECT_EQ(http::HeaderGet(again.SentHeaders, "Server"), serverHeader());
  }
  // The administrator already exists here, yet the reply turns from 400 to 500, because the
  // callback tests fail_ first. A store failure is thus not mistaken for a repeated init.
  fail_ = true;
  auto failed = init(initRequest(good));
  EXPECT_EQ(failed.Code, 500);
  EXPECT_EQ(failed.Body, errorBody("We encountered an internal error, please try again.", "InternalError"));
}

TEST_F(AdminAPITest, AdministratorCheck) {
  // Returns the recorder along with the verdict, as the check both decides and, on refusal, writes
  // the reply.
  auto check = [&](http::Request r) {
    ResponseRecorder w;
    bool ok = validateAdminAuth(Context::Background(), *bridge_, services_, w, r);
    return std::make_pair(ok, w);
  };
  const std::string url = "http://127.0.0.1:9000/vorerero/api/v1/backends";
  auto [admin, adminReply] = check(signedBy(kAdminKey, kAdminSecret, url));
  EXPECT_TRUE(admin);
  // Code 0 means nothing was written: on success the reply is left entirely to the handler.
  EXPECT_EQ(adminReply.Code, 0);

  // The signature is valid and only the role is lacking, hence AdminRequiredError and not
  // AccessDenied.
  auto [user, userReply] = check(signedBy(kUserKey, kUserSecret, url));
  EXPECT_FALSE(user);
  EXPECT_EQ(userReply.Code, 403);
  EXPECT_EQ(userReply.Body, errorBody("Admin user required", "AdminRequiredError"));

  // A console caller: the login token decides.
  auto console = [&](std::optional<bool> isAdmin) {
    // The callback ignores the request, so consoleAdmin_ decides and not the text of the bearer
    // token.
    consoleAdmin_ = isAdmin;
    auto r = cmd::testing::fromClient(cmd::testing::clientRequest("GET", url));
    http::HeaderSet(r.Header, "Authorization", "Bearer x.y.z");
    return check(std::move(r));
  };
  EXPECT_TRUE(console(true).first);
  // A token of a non-administrator and a token check that fails must look the same to the caller.
  for (auto no : {std::optional<bool>(false), std::optional<bool>()}) {
    auto [ok, w] = console(no);
    EXPECT_FALSE(ok);
    EXPECT_EQ(w.Code, 403);
    EXPECT_EQ(w.Body, errorBody("Admin user required", "AdminRequiredError"));
  }

  // Without any credentials the request already fails the signature check, so the code is
  // AccessDenied.
  auto [anon, anonReply] = check(cmd::testing::fromClient(cmd::testing::clientRequest("GET", url)));
  EXPECT_FALSE(anon);
  EXPECT_EQ(anonReply.Code, 403);
  EXPECT_EQ(anonReply.Body, errorBody("Access Denied.", "AccessDenied"));
}

// Signed with the user key on purpose: this endpoint needs a valid signature but not the
// administrator.
TEST_F(AdminAPITest, ServiceInfoAsJSONOrXML) {
  stats_->totalInputBytes = 7;
  stats_->totalOutputBytes = 9;
  auto info = [&](std::optional<std::string> accept) {
    auto r = signedBy(kUserKey, kUserSecret, "http://127.0.0.1:9000/vorerero/api/v1/info");
    if (accept) http::HeaderSet(r.Header, "Accept", *accept);
    ResponseRecorder w;
    handlers().ServiceInfoHandler(w, r);
    return w;
  };
  // The mixed-case Application/XML still gets JSON, while text/xml with a parameter, further down,
  // gets XML.
  for (std::optional<std::string> accept :
       {std::optional<std::string>(), std::optional<std::string>("application/json"),
        std::optional<std::string>("Application/XML")}) {
    auto w = info(accept);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(http::HeaderGet(w.SentHeaders, "Content-Type"), "application/json");
    // The ordered form keeps the members as they were written, so the comparison of keys also
    // checks their order.
    auto j = nlohmann::ordered_json::parse(w.Body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"addr", "uptime", "version", "network"}));
    EXPECT_EQ(j["addr"], ":9090");
    ASSERT_TRUE(j["uptime"].is_number_integer());
    // The uptime is an integer in nanoseconds: two seconds are 2,000,000,000. Only a lower bound
    // can be tested, as the clock runs on.
    EXPECT_GE(j["uptime"].get<int64_t>(), 2'000'000'000);
    EXPECT_EQ(j["version"], "3.2.6");
    // The input counter is reported as transferred.
    EXPECT_EQ(j["network"].dump(), "{\"transferred\":7,\"received\":9}");
  }
  auto x = info("text/xml; q=0.9");
  EXPECT_EQ(x.Code, 200);
  EXPECT_EQ(http::HeaderGet(x.SentHeaders, "Content-Type"), "application/xml");
  // The uptime differs on each run, so the document is checked up to it and after it, never as a
  // whole.
  EXPECT_TRUE(x.Body.starts_with("<ServiceInfo><Addr>:9090</Addr><Uptime>")) << x.Body;
  EXPECT_TRUE(
      x.Body.ends_with("</Uptime><Version>3.2.6</Version><Network><Transferred>7</Transferred><Received>9"
                       "</Received></Network></ServiceInfo>"))
      << x.Body;

  // Unsigned: the S3 XML error.
  auto r = cmd::testing::fromClient(cmd::testing::clientRequest("GET", "http://127.0.0.1:9000/vorerero/api/v1/info"));
  ResponseRecorder w;
  handlers().ServiceInfoHandler(w, r);
  EXPECT_EQ(w.Code, 403);
  EXPECT_NE(w.Body.find("<Code>AccessDenied</Code>"), std::string::npos) << w.Body;
}

}  // namespace
}  // namespace vorerero::bridge::admin
