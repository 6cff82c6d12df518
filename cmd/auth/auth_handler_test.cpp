#include "cmd/auth/auth_handler.h"

#include <gtest/gtest.h>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/auth/authorization.h"
#include "cmd/bridge/bridge_test_fixture.h"
#include "cmd/bridge/global_bridge.h"
#include "pkg/auth/jwt.h"
#include "pkg/base/unavailable.h"
#include "pkg/conf/errors.h"
#include "pkg/http/testing/response_recorder.h"
#include "pkg/iamsys/errors.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::cmd {
namespace {

using ::testing::_;
using ::testing::Return;

constexpr std::string_view kKey = "CLIENTKEY0123456";
constexpr std::string_view kSecret = "client-secret-key";

class AuthHandlerTest : public bridge::testing::BridgeTest {
 protected:
  AuthHandlerTest() {
    bridge::setGlobalBridge(std::shared_ptr<bridge::Bridge>(bridge_.get(), [](bridge::Bridge*) {}));
    ON_CALL(*storage_, VirtualRegionByNameExists(_, _, _))
        .WillByDefault([](const Context&, const std::string& name, const conf::States&) -> Result<bool> {
          return name == "us-east-1";
        });
    ON_CALL(*storage_, DefaultVirtualRegion(_))
        .WillByDefault(Return(Unexpected(conf::ErrDefaultVirtualRegionNotFound)));
    iam_.passwords["alice"] = "alice-password-hash";
  }
  ~AuthHandlerTest() override { bridge::setGlobalBridge(nullptr); }

  struct outcome {
    int status = 0;
    std::string code;  // the S3 error code word, or "passed"
    std::string body;
    auth::Credentials stored;
    std::string retryAfter;
  };

  // action: the handler checks it on "b/k" first, as the S3 handlers do.
  outcome serve(http::Request r, std::string_view action = {}) {
    outcome out;
    http::Handler last = [&](http::ResponseWriter& w, http::Request& req) {
      out.stored = GetCredentialFromContext(req);
      if (!action.empty() && CheckRequestAuthType(req.Ctx, req, action, "b", "k") != ErrNone) {
        w.WriteHeader(403);
        return;
      }
      w.WriteHeader(200);
    };
    http::testing::ResponseRecorder rec;
    setVorereroAuthHandler(setAuthHandler(last))(rec, r);
    out.status = rec.Code;
    out.body = rec.Body;
    out.retryAfter = http::HeaderGet(rec.SentHeaders, "Retry-After");
    auto at = rec.Body.find("<Code>");
    out.code = at == std::string::npos ? (rec.Code == 200 ? "passed" : "")
                                       : rec.Body.substr(at + 6, rec.Body.find("</Code>") - at - 6);
    return out;
  }

  static http::Request signedV4(std::string method, const std::string& url, const std::string& region = "us-east-1",
                                std::string_view secret = kSecret, std::string_view key = kKey) {
    auto c = testing::clientRequest(std::move(method), url);
    s3client::signer::SignV4At(c, key, secret, "", region, "s3", std::chrono::system_clock::now());
    return testing::fromClient(c);
  }

  testing::FakeIAM iam_{{{std::string(kKey), {std::string(kSecret), "alice"}},
                         {"INACTIVEKEY01234", {std::string(kSecret), "alice", false}}}};
};

// A key that cannot be mapped is refused by the IAM query API in its own
// reply (after its length checks), so its requests pass on without
// credentials; a look-up that failed is still answered here.
TEST_F(AuthHandlerTest, IamRequestsWithAnUnknownKeyPassOn) {
  auto iamSigned = [](std::string_view key) {
    auto c = testing::clientRequest("POST", "http://127.0.0.1:9000/");
    s3client::signer::SignV4At(c, key, kSecret, "", "us-east-1", "iam", std::chrono::system_clock::now());
    return testing::fromClient(c);
  };
  for (std::string_view key : {"UNKNOWNKEY012345", "INACTIVEKEY01234", "CLIENT-KEY0123456"}) {
    auto got = serve(iamSigned(key));
    EXPECT_EQ(got.code, "passed") << key << ": " << got.body;
    EXPECT_EQ(got.stored.AccessKey, "") << key;
  }
  iam_.lookupFailure = errors::Errorf("pdb: connect: refused: {}", ErrUnavailable);
  auto got = serve(iamSigned("UNKNOWNKEY012345"));
  EXPECT_EQ(got.status, 503) << got.body;
  iam_.lookupFailure = {};
  auto s3 = serve(signedV4("GET", "http://127.0.0.1:9000/b/k", "us-east-1", kSecret, "UNKNOWNKEY012345"));
  EXPECT_EQ(s3.code, "InvalidAccessKeyId") << "S3 requests are refused here as before";
}

TEST_F(AuthHandlerTest, SignedRequestsAndTheirRefusals) {
  // Chunks with a trailing checksum, as today's SDKs send by default.
  auto trailerPut = testing::clientRequest("PUT", "http://127.0.0.1:9000/b/k");
  s3client::http::HeaderSet(trailerPut.Headers, "X-Amz-Content-Sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
  s3client::http::HeaderSet(trailerPut.Headers, "X-Amz-Trailer", "x-amz-checksum-crc32");
  s3client::signer::SignV4At(trailerPut, kKey, kSecret, "", "us-east-1", "s3", std::chrono::system_clock::now());
  auto v2 = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  s3client::signer::SignV2(v2, kKey, kSecret, false);
  auto withQuery = [](std::string q, http::Header h = {}, std::string method = "GET") {
    http::Request r;
    r.Method = std::move(method);
    r.URL.Path = "/b/k";
    r.URL.RawQuery = std::move(q);
    r.Header = std::move(h);
    r.Host = "127.0.0.1:9000";
    return r;
  };
  struct Case {
    const char* name;
    http::Request r;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"anonymous", withQuery(""), 200, "passed"},
      {"V4 header", signedV4("GET", "http://127.0.0.1:9000/b/k"), 200, "passed"},
      {"V2 header", testing::fromClient(v2), 200, "passed"},
      {"wrong secret", signedV4("GET", "http://127.0.0.1:9000/b/k", "us-east-1", "not-the-secret"), 403,
       "SignatureDoesNotMatch"},
      {"unknown key", signedV4("GET", "http://127.0.0.1:9000/b/k", "us-east-1", kSecret, "UNKNOWNKEY012345"), 403,
       "InvalidAccessKeyId"},
      {"inactive key", signedV4("GET", "http://127.0.0.1:9000/b/k", "us-east-1", kSecret, "INACTIVEKEY01234"), 403,
       "InvalidAccessKeyId"},
      {"15-character key", signedV4("GET", "http://127.0.0.1:9000/b/k", "us-east-1", kSecret, "CLIENTKEY012345"), 403,
       "AccessDenied"},
      {"key with a hyphen", signedV4("GET", "http://127.0.0.1:9000/b/k", "us-east-1", kSecret, "CLIENT-KEY0123456"),
       403, "AccessDenied"},
      {"Action query", withQuery("Action=ListUsers"), 403, "AccessDenied"},
      {"empty Authorization", withQuery("", {{"Authorization", {""}}}), 403, "AccessDenied"},
      {"form upload", withQuery("", {{"Content-Type", {"multipart/form-data; boundary=x"}}}, "POST"), 405,
       "MethodNotAllowed"},
      {"V2 without separator", withQuery("", {{"Authorization", {"AWS abc"}}}), 400, "MissingFields"},
      {"presigned V2 empty key", withQuery("AWSAccessKeyId=&Expires=1&Signature=x"), 400,
       "AuthorizationQueryParametersError"},
      {"trailer payload", testing::fromClient(trailerPut), 200, "passed"},
  };
  for (auto& c : cases) {
    int before = iam_.lookups;
    auto got = serve(c.r);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.code, c.code) << c.name;
    if (c.code == "passed") {
      EXPECT_EQ(got.stored.AccessKey, c.r.Header.contains("Authorization") ? kKey : "") << c.name;
    }
    if (std::string_view(c.name).find("-character") != std::string_view::npos ||
        std::string_view(c.name).find("hyphen") != std::string_view::npos) {
      EXPECT_EQ(iam_.lookups, before) << c.name << ": refused without a look-up";
    }
  }
}

// The credential's mapping, the signature, the handler's own check and the
// policy's user name all need the key: it is looked up (its secret opened)
// once per request.
TEST_F(AuthHandlerTest, ASignedRequestLooksItsKeyUpOnce) {
  auto v2 = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  s3client::signer::SignV2(v2, kKey, kSecret, false);
  const std::pair<const char*, http::Request> cases[] = {
      {"V4", signedV4("GET", "http://127.0.0.1:9000/b/k")},
      {"V2", testing::fromClient(v2)},
  };
  for (const auto& [name, r] : cases) {
    const int before = iam_.lookups;
    EXPECT_EQ(serve(r, "s3:GetObject").status, 200) << name;
    EXPECT_EQ(iam_.lookups, before + 1) << name;
    ASSERT_TRUE(iam_.lastIAM) << name;
    EXPECT_EQ(iam_.lastIAM->ConditionValues["username"], std::vector<std::string>{"alice"}) << name;
  }
}

// "Invalid key" only when the IAM tables answered that the key is not
// there; a look-up that failed says nothing about the key, and a refusal
// would be taken as final by the client.
TEST_F(AuthHandlerTest, KeyLookUpOutcomesAndTheirReplies) {
  // Each request form, signed with key.
  auto requests = [](const std::string& key) {
    auto v2 = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
    s3client::signer::SignV2(v2, key, kSecret, false);
    return std::vector<std::pair<std::string, http::Request>>{
        {"V4 GET", signedV4("GET", "http://127.0.0.1:9000/b/k", "us-east-1", kSecret, key)},
        {"V4 HEAD", signedV4("HEAD", "http://127.0.0.1:9000/b/k", "us-east-1", kSecret, key)},
        {"V2 GET", testing::fromClient(v2)},
    };
  };
  const Error timedOut = iamsys::ServiceError{iamsys::code::kDatabase,
                                              errors::Errorf("pdb: no answer within 11000 ms: {}", ErrUnavailable)};
  struct Case {
    const char* name;
    std::string key;  // the key the requests are signed with
    Error failure;    // of every look-up
    int status;
    std::string code;
  } cases[] = {
      {"found", std::string(kKey), {}, 200, "passed"},
      {"not found", "UNKNOWNKEY012345", {}, 403, "InvalidAccessKeyId"},
      {"database unavailable", std::string(kKey), errors::Errorf("pdb: connect: refused: {}", ErrUnavailable), 503,
       "ServiceUnavailable"},
      {"timed out", std::string(kKey), errors::Errorf("reading the key: {}", timedOut), 503, "ServiceUnavailable"},
      {"IAM not started", std::string(kKey), iamsys::APIError{iamsys::code::kNotStarted}, 503, "ServiceUnavailable"},
      {"secret unreadable", std::string(kKey), errors::New("the sealed secret does not open"), 500, "InternalError"},
  };
  for (const auto& c : cases) {
    iam_.lookupFailure = c.failure;
    for (const auto& [form, r] : requests(c.key)) {
      auto got = serve(r);
      EXPECT_EQ(got.status, c.status) << c.name << ", " << form << ": " << got.body;
      EXPECT_EQ(got.code, c.code) << c.name << ", " << form;
      EXPECT_EQ(got.retryAfter.empty(), c.status != 503) << c.name << ", " << form;
    }
  }
}

TEST_F(AuthHandlerTest, SigningRegionMustBeAVirtualRegion) {
  auto got = serve(signedV4("GET", "http://127.0.0.1:9000/b/k", "nowhere"));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.code, "AuthorizationHeaderMalformed");
  EXPECT_NE(
      got.body.find("<Message>The authorization header is malformed; the region &#39;nowhere&#39; is wrong</Message>"),
      std::string::npos)
      << got.body;
  EXPECT_NE(got.body.find("<Region></Region>"), std::string::npos) << got.body;

  conf::VirtualRegion def;
  def.Name = "us-east-1";
  ON_CALL(*storage_, DefaultVirtualRegion(_)).WillByDefault(Return(def));
  got = serve(signedV4("GET", "http://127.0.0.1:9000/b/k", "nowhere"));
  EXPECT_NE(got.body.find("the region &#39;nowhere&#39; is wrong; expecting &#39;us-east-1&#39;</Message>"),
            std::string::npos)
      << got.body;
  EXPECT_NE(got.body.find("<Region>us-east-1</Region>"), std::string::npos) << got.body;

  // Exempt: uploads and other PUTs, GetBucketLocation, the console paths, the root.
  for (auto [method, url] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "http://127.0.0.1:9000/b/k"},
                                                        {"GET", "http://127.0.0.1:9000/b?location="},
                                                        {"GET", "http://127.0.0.1:9000/vorerero/x"},
                                                        {"GET", "http://127.0.0.1:9000/"}}) {
    EXPECT_EQ(serve(signedV4(method, url, "nowhere")).code, "passed") << method << " " << url;
  }

  ON_CALL(*storage_, VirtualRegionByNameExists(_, _, _)).WillByDefault(Return(Unexpected(errors::New("db down"))));
  got = serve(signedV4("GET", "http://127.0.0.1:9000/b/k", "eu-west-1"));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.code, "InternalError");
}

TEST_F(AuthHandlerTest, IamRequestsAreMappedNotVerified) {
  auto c = testing::clientRequest("POST", "http://127.0.0.1:9000/");
  s3client::signer::SignV4At(c, kKey, "not-the-secret", "", "us-east-1", "iam", std::chrono::system_clock::now());
  auto got = serve(testing::fromClient(c));
  EXPECT_EQ(got.code, "passed");
  EXPECT_EQ(got.stored.AccessKey, kKey);
  EXPECT_EQ(got.stored.SecretKey, kSecret);
}

TEST_F(AuthHandlerTest, ConsoleTokens) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto request = [](std::string method, std::string path, const std::string& authorization) {
    http::Request r;
    r.Method = std::move(method);
    r.URL.Path = std::move(path);
    r.Header = {{"Authorization", {authorization}}};
    return r;
  };
  auto token = [](const auth::jwt::StandardClaims& c, std::string_view key) {
    return auth::jwt::Sign(c.ToJSON(), "HS512", key).value();
  };
  const std::string good = token({.ExpiresAt = now + 3600, .IssuedAt = now, .Subject = "alice"}, "alice-password-hash");
  const std::string expired =
      token({.ExpiresAt = now - 10, .IssuedAt = now - 3600, .Subject = "alice"}, "alice-password-hash");
  const std::string otherKey = token({.ExpiresAt = now + 3600, .Subject = "alice"}, "not-alices-hash");
  // An access key as subject names no user.
  const std::string keyToken = token({.ExpiresAt = now + 3600, .Subject = std::string(kKey)}, kSecret);

  auto got = serve(request("POST", "/vorerero/webrpc", "Bearer " + good));
  EXPECT_EQ(got.code, "passed");
  EXPECT_TRUE(got.stored.AccessKey.empty()) << "nothing stored for console tokens";

  // Elsewhere a bad console token is a bare 401 (403 for a header of no
  // known scheme); the RPC route hands both on to its methods' checks.
  struct route {
    std::string method, path;
    bool rpc;
  } routes[] = {{"POST", "/vorerero/webrpc", true},
                {"PUT", "/vorerero/upload/b/k", false},
                {"GET", "/vorerero/webrpc", false},
                {"POST", "/b/k", false}};
  struct header {
    std::string what, value;
    int status;  // off the RPC route
  } headers[] = {{"expired", "Bearer " + expired, 401},
                 {"signed with another key", "Bearer " + otherKey, 401},
                 {"no user", "Bearer " + keyToken, 401},
                 {"garbage", "Bearer not-a-token", 401},
                 {"no scheme", "not-a-token", 403}};
  for (const route& rt : routes) {
    for (const header& h : headers) {
      got = serve(request(rt.method, rt.path, h.value));
      const std::string what = rt.method + " " + rt.path + ": " + h.what;
      if (rt.rpc) {
        EXPECT_EQ(got.code, "passed") << what;
      } else {
        EXPECT_EQ(got.status, h.status) << what;
      }
    }
  }

  // The password changed: the stored hash, and so the key, is another.
  iam_.passwords["alice"] = "new-password-hash";
  got = serve(request("PUT", "/vorerero/upload/b/k", "Bearer " + good));
  EXPECT_EQ(got.status, 401);
  EXPECT_TRUE(got.body.empty());
  EXPECT_EQ(serve(request("POST", "/vorerero/webrpc", "Bearer " + good)).code, "passed");
}

TEST(AuthHandler, AccessKeyFormat) {
  EXPECT_TRUE(validAccessKey("ABCDEFGHIJKLMNOP"));
  EXPECT_TRUE(validAccessKey("abc_DEF_0123456789"));
  EXPECT_TRUE(validAccessKey(std::string(128, 'a')));
  EXPECT_FALSE(validAccessKey(std::string(129, 'a')));
  EXPECT_FALSE(validAccessKey("ABCDEFGHIJKLMNO"));
  EXPECT_FALSE(validAccessKey("ABCDEFGHIJKLMNO\xc3\xa9"));
  EXPECT_FALSE(validAccessKey("ABCDEFGH-JKLMNOP"));
}

}  // namespace
}  // namespace vorerero::cmd
