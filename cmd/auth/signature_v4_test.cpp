#include "cmd/auth/signature_v4.h"

#include <gtest/gtest.h>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/auth/auth_type.h"
#include "cmd/auth/signature_v4_parser.h"
#include "cmd/auth/signature_v4_utils.h"
#include "pkg/base/digest.h"
#include "pkg/base/duration.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::cmd {
namespace {

using testing::kExampleKey;
using testing::kExampleSecret;
using namespace std::chrono_literals;

const timePoint kExampleTime = *parseISO8601("20130524T000000Z");

std::string auth(std::string_view signedHeaders, std::string_view signature) {
  return "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders=" +
         std::string(signedHeaders) + ",Signature=" + std::string(signature);
}

http::Request exampleRequest(std::string method, std::string path, std::string query, http::Header h) {
  http::Request r;
  r.Method = std::move(method);
  r.URL.Path = std::move(path);
  r.URL.RawQuery = std::move(query);
  r.Host = "examplebucket.s3.amazonaws.com";
  r.Header = std::move(h);
  testing::storeCredential(r, kExampleKey, kExampleSecret);
  return r;
}

// The header-signed examples of AWS's Signature Version 4 documentation
// for S3 (bucket "examplebucket", 2013-05-24).
TEST(SignatureV4, PublishedHeaderExamplesVerify) {
  struct Case {
    const char* name;
    http::Request r;
  };
  std::vector<Case> cases = {
      {"GET object", exampleRequest("GET", "/test.txt", "",
                                    {{"Range", {"bytes=0-9"}},
                                     {"X-Amz-Content-Sha256", {std::string(emptySHA256)}},
                                     {"X-Amz-Date", {"20130524T000000Z"}},
                                     {"Authorization",
                                      {auth("host;range;x-amz-content-sha256;x-amz-date",
                                            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")}}})},
      {"PUT object",
       exampleRequest("PUT", "/test$file.text", "",
                      {{"Date", {"Fri, 24 May 2013 00:00:00 GMT"}},
                       {"X-Amz-Content-Sha256", {"44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
                       {"X-Amz-Date", {"20130524T000000Z"}},
                       {"X-Amz-Storage-Class", {"REDUCED_REDUNDANCY"}},
                       {"Authorization",
                        {auth("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd")}}})},
      {"GET lifecycle", exampleRequest("GET", "/", "lifecycle",
                                       {{"X-Amz-Content-Sha256", {std::string(emptySHA256)}},
                                        {"X-Amz-Date", {"20130524T000000Z"}},
                                        {"Authorization",
                                         {auth("host;x-amz-content-sha256;x-amz-date",
                                               "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543")}}})},
      {"GET bucket", exampleRequest("GET", "/", "max-keys=2&prefix=J",
                                    {{"X-Amz-Content-Sha256", {std::string(emptySHA256)}},
                                     {"X-Amz-Date", {"20130524T000000Z"}},
                                     {"Authorization",
                                      {auth("host;x-amz-content-sha256;x-amz-date",
                                            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7")}}})},
  };
  for (auto& c : cases) {
    EXPECT_EQ(reqSignatureV4Verify(c.r, "", "s3"), ErrNone) << c.name;
    // One byte of the signature changed.
    auto& a = c.r.Header["Authorization"].front();
    a.back() = a.back() == '0' ? '1' : '0';
    EXPECT_EQ(reqSignatureV4Verify(c.r, "", "s3"), ErrSignatureDoesNotMatch) << c.name;
  }
}

// AWS's presigned GET example, checked at a time inside its day of validity.
TEST(SignatureV4, PublishedPresignedExampleVerifiesUntilItExpires) {
  http::Request r = exampleRequest("GET", "/test.txt",
                                   "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%"
                                   "2Fus-east-1%2Fs3%2Faws4_request"
                                   "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
                                   "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404",
                                   {});
  const std::string payload = getContentSha256Cksum(r, "s3");
  EXPECT_EQ(payload, unsignedPayload);
  EXPECT_EQ(doesPresignedSignatureMatch(payload, r, "", "s3", kExampleTime + 1h), ErrNone);
  EXPECT_EQ(doesPresignedSignatureMatch(payload, r, "", "s3", kExampleTime + 86400s), ErrNone) << "last second";
  EXPECT_EQ(doesPresignedSignatureMatch(payload, r, "", "s3", kExampleTime + 86401s), ErrExpiredPresignRequest);
  EXPECT_EQ(doesPresignedSignatureMatch(payload, r, "", "s3", kExampleTime - 14min), ErrNone);
  EXPECT_EQ(doesPresignedSignatureMatch(payload, r, "", "s3", kExampleTime - 16min), ErrRequestNotReadyYet);
  // Every parameter the signer did not sign fails the signature, X-Amz-* ones
  // too: none rides along unchecked.
  for (std::string extra : {"extra=1", "X-Amz-Security-Token=t", "x-amz-checksum-mode=ENABLED", "X-Amz-Meta-A=1",
                            "X-Amz-Date=20130524T000000Z"}) {
    http::Request more = r;
    more.URL.RawQuery += "&" + extra;
    EXPECT_EQ(doesPresignedSignatureMatch(payload, more, "", "s3", kExampleTime + 1h), ErrSignatureDoesNotMatch)
        << extra;
  }
}

// The project's own S3 client signs; the server verifies, with the key
// known to the IAM service rather than stored in the request.
TEST(SignatureV4, ClientSignedRequestsVerify) {
  testing::FakeIAM iam({{"CLIENTKEY0123456", {"client-secret-key", "alice"}}});
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string method, url;
    s3client::http::Header headers;
  };
  const Case cases[] = {
      {"GET", "http://127.0.0.1:9000/bucket/some%20key/with+plus", {}},
      {"PUT", "http://127.0.0.1:9000/bucket/k?uploadId=a%2Fb&partNumber=2", {{"Content-Type", {"text/plain"}}}},
      {"GET", "http://127.0.0.1:9000/bucket?list-type=2&prefix=a%20b&delimiter=%2F&empty=", {}},
      {"GET", "http://127.0.0.1:9000/b/%E2%82%AC/caf%C3%A9", {{"X-Amz-Meta-A", {"  two   spaces "}}}},
      // X-Amz-* parameters the signer adds are signed like any other.
      {"GET", "http://127.0.0.1:9000/b/k?x-amz-checksum-mode=ENABLED&x-id=GetObject", {}},
      {"PUT", "http://127.0.0.1:9000/b/k?x-amz-sdk-checksum-algorithm=CRC32&X-Amz-Meta-A=1&X-Amz-Meta-A=2", {}},
  };
  for (const auto& c : cases) {
    auto req = testing::clientRequest(c.method, c.url);
    req.Headers = c.headers;
    s3client::signer::SignV4At(req, "CLIENTKEY0123456", "client-secret-key", "", "us-east-1", "s3", now);
    auto r = testing::fromClient(req);
    EXPECT_EQ(reqSignatureV4Verify(r, "", "s3"), ErrNone) << c.url;
    auto key = getReqAccessKeyV4(r, "", "s3");
    EXPECT_EQ(key.code, ErrNone);
    EXPECT_EQ(key.cred.AccessKey, "CLIENTKEY0123456");
    EXPECT_FALSE(key.owner);

    auto pre = testing::clientRequest(c.method, c.url);
    s3client::signer::PreSignV4At(pre, "CLIENTKEY0123456", "client-secret-key", "", "us-east-1", 600, now);
    auto p = testing::fromClient(pre);
    EXPECT_EQ(reqSignatureV4Verify(p, "", "s3"), ErrNone) << "presigned " << c.url;
  }
  auto req = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  s3client::signer::SignV4At(req, "CLIENTKEY0123456", "wrong-secret-key", "", "us-east-1", "s3", now);
  auto r = testing::fromClient(req);
  EXPECT_EQ(reqSignatureV4Verify(r, "", "s3"), ErrSignatureDoesNotMatch);
  req = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  s3client::signer::SignV4At(req, "UNKNOWNKEY012345", "client-secret-key", "", "us-east-1", "s3", now);
  r = testing::fromClient(req);
  EXPECT_EQ(reqSignatureV4Verify(r, "", "s3"), ErrInvalidAccessKeyID);
}

TEST(SignatureV4, HeaderParseCodes) {
  const std::string cred = "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request";
  struct Case {
    std::string header;
    APIErrorCode want;
  };
  const Case cases[] = {
      {"", ErrAuthHeaderEmpty},
      {"   ", ErrAuthHeaderEmpty},
      {"AWS4-HMAC-SHA512 x", ErrSignatureVersionNotSupported},
      {"AWS4-HMAC-SHA256 " + cred + ",SignedHeaders=host", ErrMissingFields},
      {"AWS4-HMAC-SHA256 Cred=a/b/c/d/e,SignedHeaders=host,Signature=x", ErrMissingCredTag},
      {"AWS4-HMAC-SHA256 Credential=AKIA/20130524/us-east-1/s3,SignedHeaders=host,Signature=x", ErrCredMalformed},
      {"AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,SignedHeaders=host,Signature=x",
       ErrInvalidAccessKeyID},
      {"AWS4-HMAC-SHA256 Credential=AKIA/20131324/us-east-1/s3/aws4_request,SignedHeaders=host,Signature=x",
       ErrMalformedCredentialDate},
      {"AWS4-HMAC-SHA256 Credential=AKIA/20130524/us-east-1/iam/aws4_request,SignedHeaders=host,Signature=x",
       ErrInvalidServiceS3},
      {"AWS4-HMAC-SHA256 Credential=AKIA/20130524/us-east-1/s3/aws4,SignedHeaders=host,Signature=x",
       ErrInvalidRequestVersion},
      {"AWS4-HMAC-SHA256 " + cred + ",Signed=host,Signature=x", ErrMissingSignHeadersTag},
      {"AWS4-HMAC-SHA256 " + cred + ",SignedHeaders=,Signature=x", ErrMissingFields},
      {"AWS4-HMAC-SHA256 " + cred + ",SignedHeaders=host,Sig=x", ErrMissingSignTag},
      {"AWS4-HMAC-SHA256 " + cred + ",SignedHeaders=host,Signature=", ErrMissingFields},
      {"AWS4-HMAC-SHA256 " + cred + ", SignedHeaders=host, Signature=x", ErrNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSignV4(c.header, "", "s3").code, c.want) << c.header;

  // A key may hold "/"; its scope is the last four elements.
  auto sv = parseSignV4("AWS4-HMAC-SHA256 Credential=a/b/c/20130524/r1/s3/aws4_request,SignedHeaders=host,Signature=x",
                        "", "s3");
  ASSERT_EQ(sv.code, ErrNone);
  EXPECT_EQ(sv.value.Credential.accessKey, "a/b/c");
  EXPECT_EQ(sv.value.Credential.scope.region, "r1");
  EXPECT_EQ(parseCredentialHeader(cred, "eu-west-1", "s3").code, ErrAuthorizationHeaderMalformed);
  EXPECT_EQ(parseCredentialHeader("Credential=AKIA/20130524//s3/aws4_request", "US", "s3").code, ErrNone);
  EXPECT_EQ(getScope(kExampleTime, ""), "20130524//s3/aws4_request");
}

TEST(SignatureV4, PresignedQueryParseCodes) {
  auto base = [](const std::string& expires) {
    return "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
           "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=" +
           expires + "&X-Amz-SignedHeaders=host&X-Amz-Signature=abc";
  };
  struct Case {
    std::string query;
    APIErrorCode want;
  };
  const Case cases[] = {
      {base("604800"), ErrNone},
      {base("604801"), ErrMaximumExpires},
      {base("-1"), ErrNegativeExpires},
      {base("abc"), ErrMalformedExpires},
      {base("1h"), ErrMalformedExpires},
      {base("1.5"), ErrNone},
      {"X-Amz-Algorithm=AWS4-HMAC-SHA256", ErrInvalidQueryParams},
      {base("1").replace(16, 16, "AWS4-HMAC-SHA512"), ErrInvalidQuerySignatureAlgo},
      {base("1").replace(base("1").find("20130524T000000Z"), 16, "2013-05-24T00:00"), ErrMalformedPresignedDate},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePreSignV4(http::ParseQuery(c.query), "", "s3").code, c.want) << c.query;
}

// Presigned values must be in their canonical form, or the comparison fails.
TEST(SignatureV4, PresignedValuesInAnotherFormDoNotMatch) {
  testing::FakeIAM iam({{"CLIENTKEY0123456", {"client-secret-key", "alice"}}});
  auto now = std::chrono::system_clock::now();
  auto pre = testing::clientRequest("GET", "http://127.0.0.1:9000/b/k");
  s3client::signer::PreSignV4At(pre, "CLIENTKEY0123456", "client-secret-key", "", "us-east-1", 600, now);
  auto good = testing::fromClient(pre);
  ASSERT_EQ(reqSignatureV4Verify(good, "", "s3"), ErrNone);
  for (auto [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"X-Amz-Expires=600", "X-Amz-Expires=600.0"},
                                                        {"X-Amz-Expires=600", "X-Amz-Expires=0600"},
                                                        {"X-Amz-SignedHeaders=host", "X-Amz-SignedHeaders=Host"}}) {
    auto r = good;
    r.URL.RawQuery.replace(r.URL.RawQuery.find(from), from.size(), to);
    auto code = reqSignatureV4Verify(r, "", "s3");
    EXPECT_TRUE(code == ErrSignatureDoesNotMatch || code == ErrUnsignedHeaders) << to << " " << code;
  }
}

TEST(SignatureV4, SignedHeadersRules) {
  http::Request r;
  r.Host = "h:9000";
  r.ContentLength = 12;
  r.Header = {{"X-Amz-Date", {"d"}}, {"X-Amz-Meta-Two", {"1", "2"}}};
  auto e = extractSignedHeaders({"host", "x-amz-date", "expect", "content-length", "x-amz-meta-two"}, r);
  ASSERT_EQ(e.code, ErrNone);
  EXPECT_EQ(getCanonicalHeaders(e.headers),
            "content-length:12\nexpect:100-continue\nhost:h:9000\nx-amz-date:d\nx-amz-meta-two:1,2\n");
  EXPECT_EQ(getSignedHeaders(e.headers), "content-length;expect;host;x-amz-date;x-amz-meta-two");
  EXPECT_EQ(extractSignedHeaders({"x-amz-date"}, r).code, ErrUnsignedHeaders) << "host not signed";
  EXPECT_EQ(extractSignedHeaders({"Host", "x-amz-date"}, r).code, ErrUnsignedHeaders) << "Host in upper case";
  EXPECT_EQ(extractSignedHeaders({"host", "x-amz-missing"}, r).code, ErrUnsignedHeaders);
  EXPECT_EQ(signV4TrimAll("  a \t b  c "), "a b c");
}

TEST(SignatureV4, HeaderFormNeedsAnISO8601Date) {
  http::Request r = exampleRequest(
      "GET", "/test.txt", "",
      {{"Authorization", {auth("host", "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")}}});
  EXPECT_EQ(reqSignatureV4Verify(r, "", "s3"), ErrMissingDateHeader);
  http::HeaderSet(r.Header, "Date", "Fri, 24 May 2013 00:00:00 GMT");
  EXPECT_EQ(reqSignatureV4Verify(r, "", "s3"), ErrMalformedDate);
  http::HeaderSet(r.Header, "Date", "20130524T000000Z");
  EXPECT_EQ(reqSignatureV4Verify(r, "", "s3"), ErrSignatureDoesNotMatch);
}

TEST(SignatureV4, PayloadHashSources) {
  http::Request r;
  EXPECT_EQ(getContentSha256Cksum(r, "s3"), emptySHA256);
  EXPECT_TRUE(skipContentSha256Cksum(r));
  r.Header = {{"X-Amz-Content-Sha256", {"abc"}}};
  EXPECT_EQ(getContentSha256Cksum(r, "s3"), "abc");
  EXPECT_FALSE(skipContentSha256Cksum(r));
  r.URL.RawQuery = "X-Amz-Credential=x";
  EXPECT_EQ(getContentSha256Cksum(r, "s3"), "abc");
  r.URL.RawQuery = "X-Amz-Credential=x&X-Amz-Content-Sha256=UNSIGNED-PAYLOAD";
  EXPECT_EQ(getContentSha256Cksum(r, "s3"), "UNSIGNED-PAYLOAD");
  EXPECT_TRUE(skipContentSha256Cksum(r));
}

TEST(SignatureV4, IamBodyHashHoldsABoundedBody) {
  auto c = testing::clientRequest("POST", "http://127.0.0.1:9000/");
  s3client::signer::SignV4At(c, "CLIENTKEY0123456", "client-secret-key", "", "us-east-1", "iam",
                             std::chrono::system_clock::now());
  auto r = testing::fromClient(c);
  http::HeaderDel(r.Header, "X-Amz-Content-Sha256");
  ASSERT_TRUE(IsIamRequest(r));
  const std::string form = "Action=ListUsers&Version=2010-05-08";
  r.Body = std::make_shared<io::StringReader>(form);
  EXPECT_EQ(getContentSha256Cksum(r, "iam"), encoding::HexEncode(digest::SHA256(form)));
  EXPECT_EQ(io::ReadAll(*r.Body).value(), form) << "put back for the handler";

  r.Body = std::make_shared<io::StringReader>(std::string(maxIamRequestBodySize + 4096, 'x'));
  EXPECT_EQ(getContentSha256Cksum(r, "iam"),
            encoding::HexEncode(digest::SHA256(std::string(maxIamRequestBodySize, 'x'))));
  EXPECT_EQ(io::ReadAll(*r.Body).value().size(), maxIamRequestBodySize);
}

TEST(SignatureV4, Durations) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {{"60s", 60},          {"1h1m1s", 3661},   {"+2s", 2},
                        {"-2s", -2},          {"1.5s", 1},        {"s", std::nullopt},
                        {"1x", std::nullopt}, {"", std::nullopt}, {"99999999999999999999s", std::nullopt}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*d).count(), *c.seconds) << c.text;
    }
  }
  EXPECT_EQ(formatISO8601(kExampleTime + 3723s), "20130524T010203Z");
  EXPECT_FALSE(parseISO8601("20130230T000000Z"));
  EXPECT_FALSE(parseISO8601("20130524T240000Z"));
}

}  // namespace
}  // namespace vorerero::cmd
