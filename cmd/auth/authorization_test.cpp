#include "cmd/auth/authorization.h"

#include <gtest/gtest.h>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/auth/auth_type.h"
#include "cmd/auth/server_credential.h"
#include "cmd/errors/service_unavailable.h"
#include "pkg/auth/jwt.h"
#include "pkg/base/unavailable.h"
#include "pkg/handlers/forwarded.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::cmd {
namespace {

constexpr std::string_view kKey = "CLIENTKEY0123456";
constexpr std::string_view kSecret = "client-secret-key";

http::Request signedBy(std::string method, const std::string& url, std::string_view service = "s3") {
  auto c = testing::clientRequest(std::move(method), url);
  s3client::signer::SignV4At(c, kKey, kSecret, "", "us-east-1", service, std::chrono::system_clock::now());
  auto r = testing::fromClient(c);
  r.RemoteAddr = "127.0.0.1:50000";
  testing::storeCredential(r, kKey, kSecret);  // as the middleware does
  return r;
}

http::Request anonymous(const std::string& url) {
  auto r = testing::fromClient(testing::clientRequest("GET", url));
  r.RemoteAddr = "127.0.0.1:50000";
  return r;
}

class AuthorizationTest : public ::testing::Test {
 protected:
  testing::FakeIAM iam_{{{std::string(kKey), {std::string(kSecret), "alice"}}}};
};

TEST_F(AuthorizationTest, DecisionByCaller) {
  auto r = signedBy("GET", "http://127.0.0.1:9000/b/k?versionId=abc");
  EXPECT_EQ(checkRequestAuthType(Context::Background(), r, "s3:GetObject", "b", "k"), ErrNone);
  ASSERT_TRUE(iam_.lastIAM);
  EXPECT_EQ(iam_.lastIAM->AccountName, kKey);
  EXPECT_EQ(iam_.lastIAM->Action, "s3:GetObject");
  EXPECT_TRUE(iam_.lastIAM->IsOwner);
  const auto& cv = iam_.lastIAM->ConditionValues;
  // Policies name users, not keys.
  EXPECT_EQ(cv.at("username"), std::vector<std::string>{"alice"});
  EXPECT_EQ(cv.at("userid"), std::vector<std::string>{"alice"});
  EXPECT_EQ(cv.at("principaltype"), std::vector<std::string>{"User"});
  EXPECT_EQ(cv.at("versionid"), std::vector<std::string>{"abc"});
  EXPECT_EQ(cv.at("versionId"), std::vector<std::string>{"abc"});

  iam_.allow = false;
  EXPECT_EQ(checkRequestAuthType(Context::Background(), r, "s3:GetObject", "b", "k"), ErrAccessDenied);
  EXPECT_EQ(checkRequestAuthType(Context::Background(), r, authenticateOnlyAction, "", ""), ErrNone)
      << "authentication only, whatever the policies say";

  auto anon = anonymous("http://127.0.0.1:9000/b/k");
  EXPECT_EQ(checkRequestAuthType(Context::Background(), anon, "s3:GetObject", "b", "k"), ErrAccessDenied);
  iam_.allowAnonymous = true;
  EXPECT_EQ(checkRequestAuthType(Context::Background(), anon, "s3:GetObject", "b", "k"), ErrNone);
  ASSERT_TRUE(iam_.lastS3);
  EXPECT_EQ(iam_.lastS3->ConditionValues.at("principaltype"), std::vector<std::string>{"Anonymous"});
  EXPECT_EQ(checkRequestAuthType(Context::Background(), anon, authenticateOnlyAction, "", ""), ErrAccessDenied);

  http::Request unknown = anon;
  http::HeaderSet(unknown.Header, "Authorization", "Basic abc");
  EXPECT_EQ(checkRequestAuthType(Context::Background(), unknown, "s3:GetObject", "b", "k"), ErrAccessDenied);
}

// Fail closed without a refusal: a decision that could not be made (a
// policy unreadable) allows nothing, and answers as the outage it is.
TEST_F(AuthorizationTest, DecisionOutcomesAndTheirReplies) {
  struct Case {
    const char* name;
    bool allow;
    Error failure;
    APIErrorCode want;
  } cases[] = {
      {"allowed", true, {}, ErrNone},
      {"denied", false, {}, ErrAccessDenied},
      {"policy unreadable: database unavailable", true, errors::Errorf("loading policies: {}", ErrUnavailable),
       ErrServiceUnavailable},
      {"policy unreadable: bad document", true, errors::New("stored policy does not parse"), ErrInternalError},
      // The statement the server cancelled was the caller's own.
      {"the client hung up", true, errors::Errorf("pdb: query: {}", ErrCanceled), ErrOperationTimedOut},
      {"the request's deadline passed", true, errors::Errorf("pdb: query: {}", ErrDeadlineExceeded),
       ErrOperationTimedOut},
  };
  for (const auto& c : cases) {
    iam_.allow = c.allow;
    iam_.allowAnonymous = c.allow;
    iam_.decisionFailure = c.failure;
    auto r = signedBy("GET", "http://127.0.0.1:9000/b/k");
    EXPECT_EQ(checkRequestAuthType(Context::Background(), r, "s3:GetObject", "b", "k"), c.want) << c.name;
    auto anon = anonymous("http://127.0.0.1:9000/b/k");
    EXPECT_EQ(checkRequestAuthType(Context::Background(), anon, "s3:GetObject", "b", "k"), c.want)
        << c.name << ", anonymous";
  }
}

// Request headers and query keys never add to or stand in for the facts
// the server fills (and the forwarding headers count only from a trusted
// proxy).
TEST_F(AuthorizationTest, RequestCannotForgeFixedFacts) {
  auto r = anonymous(
      "http://127.0.0.1:9000/b/k?username=admin&SourceIp=10.9.9.9&principaltype=User&SecureTransport=true"
      "&Useragent=forged&prefix=p");
  http::HeaderSet(r.Header, "Username", "admin");
  http::HeaderSet(r.Header, "Userid", "admin");
  http::HeaderSet(r.Header, "Sourceip", "10.9.9.9");
  http::HeaderSet(r.Header, "Useragent", "forged");
  http::HeaderSet(r.Header, "User-Agent", "real-agent");
  http::HeaderSet(r.Header, "Referer", "https://example.com/");
  http::HeaderSet(r.Header, "X-Forwarded-For", "10.9.9.9");
  auto cv = getConditionValues(r, "", "");
  EXPECT_EQ(cv.at("username"), std::vector<std::string>{""});
  EXPECT_EQ(cv.at("userid"), std::vector<std::string>{""});
  EXPECT_EQ(cv.at("SourceIp"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(cv.at("principaltype"), std::vector<std::string>{"Anonymous"});
  EXPECT_EQ(cv.at("SecureTransport"), std::vector<std::string>{"false"});
  EXPECT_EQ(cv.at("UserAgent"), std::vector<std::string>{"real-agent"});
  EXPECT_EQ(cv.at("Referer"), std::vector<std::string>{"https://example.com/"});
  EXPECT_FALSE(cv.contains("Useragent")) << "the header form policies read for aws:UserAgent";
  EXPECT_FALSE(cv.contains("Sourceip"));
  EXPECT_EQ(cv.at("prefix"), std::vector<std::string>{"p"});
  EXPECT_EQ(cv.at("User-Agent"), std::vector<std::string>{"real-agent"});
  EXPECT_EQ(cv.at("X-Forwarded-For"), std::vector<std::string>{"10.9.9.9"});

  handlers::SetTrustedProxies({"127.0.0.1"});
  EXPECT_EQ(getConditionValues(r, "", "").at("SourceIp"), std::vector<std::string>{"10.9.9.9"});
  handlers::SetTrustedProxies({});
}

// The x-amz- facts come from their header alone, the one value the
// handlers read: a query key of the same name in any spelling adds nothing.
TEST_F(AuthorizationTest, QueryKeysCannotAddToHeaderFacts) {
  auto r = anonymous(
      "http://127.0.0.1:9000/b/k?X-Amz-Copy-Source=pub%2Fa.jpg&x-amz-copy-source=pub%2Fb.jpg"
      "&x-amz-metadata-directive=COPY&X-AMZ-STORAGE-CLASS=STANDARD&x-amz-meta-a=1");
  http::HeaderSet(r.Header, "X-Amz-Copy-Source", "b/secret.txt");
  auto cv = getConditionValues(r, "", "");
  EXPECT_EQ(cv.at("X-Amz-Copy-Source"), std::vector<std::string>{"b/secret.txt"});
  for (const char* k : {"x-amz-copy-source", "x-amz-metadata-directive", "X-Amz-Metadata-Directive",
                        "X-AMZ-STORAGE-CLASS", "X-Amz-Storage-Class"}) {
    EXPECT_FALSE(cv.contains(k)) << k;
  }
  EXPECT_EQ(cv.at("x-amz-meta-a"), std::vector<std::string>{"1"}) << "no condition key reads it";
}

// aws:CurrentTime is read under "CurrentTime", a name the server's own
// time fact is not filed under: a request must not supply it.
TEST_F(AuthorizationTest, RequestCannotSupplyTheCurrentTime) {
  auto r = anonymous("http://127.0.0.1:9000/b/k?CurrentTime=2000-01-01T00:00:00Z&EpochTime=0");
  http::HeaderSet(r.Header, "Currenttime", "2000-01-01T00:00:00Z");
  auto cv = getConditionValues(r, "", "");
  EXPECT_FALSE(cv.contains("CurrentTime"));
  EXPECT_FALSE(cv.contains("Currenttime"));
  EXPECT_NE(cv.at("EpochTime"), std::vector<std::string>{"0"});
}

TEST_F(AuthorizationTest, SecurityTokens) {
  auto anon = anonymous("http://127.0.0.1:9000/b/k");
  http::HeaderSet(anon.Header, "X-Amz-Security-Token", "t");
  EXPECT_EQ(checkRequestAuthType(Context::Background(), anon, "s3:GetObject", "b", "k"), ErrNoAccessKey);
  auto r = signedBy("GET", "http://127.0.0.1:9000/b/k");
  http::HeaderSet(r.Header, "X-Amz-Security-Token", "t");
  // A token header added after signing is not signed, so sign again with it.
  auto c = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  s3client::signer::SignV4At(c, kKey, kSecret, "t", "us-east-1", "s3", std::chrono::system_clock::now());
  auto withToken = testing::fromClient(c);
  testing::storeCredential(withToken, kKey, kSecret);
  EXPECT_EQ(checkRequestAuthType(Context::Background(), withToken, "s3:GetObject", "b", "k"), ErrInvalidToken);

  // Session-token claims verify with the server's own credential.
  auto sess = auth::jwt::Sign({{"accessKey", "AK"}}, "HS512", globalServerCredential().SecretKey);
  ASSERT_TRUE(sess);
  http::Request t;
  http::HeaderSet(t.Header, "X-Amz-Security-Token", *sess);
  auto claims = getClaimsFromToken(t);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->at("accessKey"), "AK");
  auto other = auth::jwt::Sign({{"accessKey", "AK"}}, "HS512", "another-secret");
  http::HeaderSet(t.Header, "X-Amz-Security-Token", *other);
  EXPECT_EQ(getClaimsFromToken(t).error().Message(), "Authentication failed, check your access credentials");
  auto noKey = auth::jwt::Sign({{"sub", "x"}}, "HS256", globalServerCredential().SecretKey);
  http::HeaderSet(t.Header, "X-Amz-Security-Token", *noKey);
  EXPECT_EQ(getClaimsFromToken(t).error().Message(), "The access key ID you provided does not exist in our records");
}

TEST_F(AuthorizationTest, BucketCreationBodyAndLocation) {
  auto r = signedBy("PUT", "http://127.0.0.1:9000/newbucket");
  std::string big(size_t{4} * 1024 * 1024, ' ');
  r.Body = std::make_shared<io::StringReader>(big);
  EXPECT_EQ(checkRequestAuthType(Context::Background(), r, "s3:CreateBucket", "newbucket", ""), ErrNone);
  std::string read;
  char buf[65536];
  for (;;) {
    auto n = r.Body->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    read.append(buf, *n);
  }
  EXPECT_EQ(read.size(), 3u * 1024 * 1024) << "the handler reads the same first 3 MiB";
  EXPECT_FALSE(iam_.lastIAM->ConditionValues.contains("LocationConstraint"));

  auto bad = signedBy("PUT", "http://127.0.0.1:9000/newbucket");
  bad.ContentLength = 5;
  bad.Body = std::make_shared<io::StringReader>("<oops");
  EXPECT_EQ(checkRequestAuthType(Context::Background(), bad, "s3:CreateBucket", "newbucket", ""), ErrMalformedXML);
}

// Counts what is taken from a body.
class countingReader final : public io::Reader {
 public:
  explicit countingReader(std::string data) : src_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = src_.Read(buf);
    if (n) taken += *n;
    return n;
  }
  size_t taken = 0;

 private:
  io::StringReader src_;
};

// An anonymous bucket creation's body is read before the decision: past a
// small cap it is refused, declared or not, and the rest is never waited for.
TEST_F(AuthorizationTest, AnonymousBucketCreationBodyIsCapped) {
  iam_.allowAnonymous = true;
  const size_t cap = static_cast<size_t>(maxAnonymousBodyBeforeDecision);
  const std::string config = "<CreateBucketConfiguration></CreateBucketConfiguration>";
  const std::string padded = config + std::string(cap - config.size(), ' ');
  struct Case {
    const char* name;
    std::string body;
    bool declared;  // a Content-Length, else a chunked body of unknown length
    APIErrorCode want;
    size_t mostTaken;
  };
  const Case cases[] = {
      {"declared within the cap", config, true, ErrNone, config.size()},
      {"declared exactly the cap", padded, true, ErrNone, cap},
      {"declared one byte past the cap", padded + " ", true, ErrEntityTooLarge, 0},
      {"declared 3 MiB", std::string(size_t{3} << 20, ' '), true, ErrEntityTooLarge, 0},
      {"chunked within the cap", config, false, ErrNone, config.size()},
      {"chunked exactly the cap", padded, false, ErrNone, cap},
      {"chunked 3 MiB", std::string(size_t{3} << 20, ' '), false, ErrEntityTooLarge, cap + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = anonymous("http://127.0.0.1:9000/newbucket");
    r.Method = "PUT";
    r.ContentLength = c.declared ? static_cast<int64_t>(c.body.size()) : -1;
    auto body = std::make_shared<countingReader>(c.body);
    r.Body = body;
    EXPECT_EQ(checkRequestAuthType(Context::Background(), r, "s3:CreateBucket", "newbucket", ""), c.want);
    EXPECT_LE(body->taken, c.mostTaken);
  }
  // A signed caller keeps the larger limit.
  auto r = signedBy("PUT", "http://127.0.0.1:9000/newbucket");
  r.ContentLength = static_cast<int64_t>(cap) * 2;
  r.Body = std::make_shared<io::StringReader>(config + std::string(cap * 2 - config.size(), ' '));
  EXPECT_EQ(checkRequestAuthType(Context::Background(), r, "s3:CreateBucket", "newbucket", ""), ErrNone);
}

TEST_F(AuthorizationTest, PayloadModesTheChunkedReaderDecodes) {
  struct Case {
    const char* method;
    const char* mode;
    APIErrorCode want;
  };
  const Case cases[] = {
      {"PUT", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", ErrNone},
      {"PUT", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", ErrNone},
      {"PUT", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", ErrNone},
      {"PUT", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", ErrNotImplemented},
      {"PUT", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER", ErrNotImplemented},
      // Only uploads stream: elsewhere the framing would be taken for data.
      {"POST", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", ErrNotImplemented},
      {"POST", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", ErrNotImplemented},
  };
  for (const auto& c : cases) {
    auto req = testing::clientRequest(c.method, "http://127.0.0.1:9000/b/k");
    s3client::http::HeaderSet(req.Headers, "X-Amz-Content-Sha256", c.mode);
    s3client::signer::SignV4At(req, kKey, kSecret, "", "us-east-1", "s3", std::chrono::system_clock::now());
    auto r = testing::fromClient(req);
    testing::storeCredential(r, kKey, kSecret);
    EXPECT_EQ(checkRequestAuthType(Context::Background(), r, authenticateOnlyAction, "", ""), c.want)
        << c.method << " " << c.mode;
  }
  auto r = signedBy("POST", "http://127.0.0.1:9000/b/k?uploads");
  http::HeaderSet(r.Header, "Content-Encoding", "aws-chunked");
  EXPECT_EQ(checkPayloadMode(r), ErrNotImplemented);
  // An unsigned trailer beside a presigned URL's signature.
  auto presigned = anonymous("http://127.0.0.1:9000/b/k?X-Amz-Credential=x");
  presigned.Method = "PUT";
  http::HeaderSet(presigned.Header, "X-Amz-Content-Sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
  EXPECT_EQ(checkPayloadMode(presigned), ErrNotImplemented);
}

TEST_F(AuthorizationTest, IamAuthorizationParameters) {
  auto s3 = signedBy("POST", "http://127.0.0.1:9000/");
  EXPECT_EQ(GetIamAuthorizationParameters(Context::Background(), s3).code, ErrInvalidServiceS3);
  auto iam = signedBy("POST", "http://127.0.0.1:9000/", "iam");
  EXPECT_TRUE(IsIamRequest(iam));
  auto p = GetIamAuthorizationParameters(Context::Background(), iam);
  ASSERT_EQ(p.code, ErrNone);
  EXPECT_EQ(p.params.AccessKeyID, kKey);
  EXPECT_TRUE(p.params.UserName.empty());
  EXPECT_EQ(p.params.ConditionValues.at("username"), std::vector<std::string>{"alice"});

  http::Request bearer;
  http::HeaderSet(bearer.Header, "Authorization",
                  "Bearer " + auth::jwt::Sign(auth::jwt::StandardClaims{.Issuer = "x"}.ToJSON(), "HS512", "k").value());
  EXPECT_EQ(GetIamAuthorizationParameters(Context::Background(), bearer).code, ErrUnauthorizedAccess);
  iam_.passwords["alice"] = "hash";
  http::HeaderSet(
      bearer.Header, "Authorization",
      "Bearer " + auth::jwt::Sign(auth::jwt::StandardClaims{.Subject = "alice"}.ToJSON(), "HS512", "hash").value());
  p = GetIamAuthorizationParameters(Context::Background(), bearer);
  ASSERT_EQ(p.code, ErrNone);
  EXPECT_EQ(p.params.UserName, "alice");
  EXPECT_EQ(p.params.ConditionValues.at("username"), std::vector<std::string>{"alice"});

  auto anon = anonymous("http://127.0.0.1:9000/");
  EXPECT_EQ(GetIamAuthorizationParameters(Context::Background(), anon).code, ErrAccessDenied);
}

TEST(IsIamRequest, OnlyV4HeadersScopedToIam) {
  auto cred = [](const std::string& service) {
    return "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/" + service +
           "/aws4_request,SignedHeaders=host,Signature=x";
  };
  http::Request r;
  r.Method = "POST";
  r.Header = {{"Authorization", {cred("iam")}}};
  EXPECT_TRUE(IsIamRequest(r));
  r.Header = {{"Authorization", {cred("s3")}}};
  EXPECT_FALSE(IsIamRequest(r));
  r.Header = {{"Authorization", {"AWS AKIAIOSFODNN7EXAMPLE:x"}}};
  EXPECT_FALSE(IsIamRequest(r));
  r.Header = {};
  r.URL.RawQuery = "X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fiam%2Faws4_request";
  EXPECT_FALSE(IsIamRequest(r)) << "presigned";
}

}  // namespace
}  // namespace vorerero::cmd
