#include "cmd/auth/signature_v2.h"

#include <gtest/gtest.h>

#include "cmd/auth/auth_test_fixture.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::cmd {
namespace {

using testing::kExampleKey;
using testing::kExampleSecret;

http::Request v2Request(std::string method, std::string rawPath, std::string query, http::Header h,
                        const std::string& signature) {
  http::Request r;
  r.Method = std::move(method);
  r.URL.RawPath = rawPath;
  r.URL.Path = std::move(rawPath);
  r.URL.RawQuery = std::move(query);
  r.Host = "s3.amazonaws.com";
  r.Header = std::move(h);
  if (!signature.empty()) http::HeaderSet(r.Header, "Authorization", "AWS AKIAIOSFODNN7EXAMPLE:" + signature);
  testing::storeCredential(r, kExampleKey, kExampleSecret);
  return r;
}

// The examples of AWS's Signature Version 2 documentation (bucket
// "johnsmith", path style).
TEST(SignatureV2, PublishedExamplesVerify) {
  struct Case {
    const char* name;
    http::Request r;
  };
  std::vector<Case> cases = {
      {"GET object", v2Request("GET", "/johnsmith/photos/puppy.jpg", "",
                               {{"Date", {"Tue, 27 Mar 2007 19:36:42 +0000"}}}, "bWq2s1WEIj+Ydj0vQ697zp+IXMU=")},
      {"PUT object", v2Request("PUT", "/johnsmith/photos/puppy.jpg", "",
                               {{"Content-Type", {"image/jpeg"}}, {"Date", {"Tue, 27 Mar 2007 21:15:45 +0000"}}},
                               "MyyxeRY7whkBe+bq8fHCL/2kKUg=")},
      {"list", v2Request("GET", "/johnsmith/", "prefix=photos&max-keys=50&marker=puppy",
                         {{"Date", {"Tue, 27 Mar 2007 19:42:41 +0000"}}}, "htDYFYduRNen8P9ZfE/s9SuKy0U=")},
      {"ACL", v2Request("GET", "/johnsmith/", "acl", {{"Date", {"Tue, 27 Mar 2007 19:44:46 +0000"}}},
                        "c2WLPFtWHVgbEmeEG93a4cG37dM=")},
      {"buckets",
       v2Request("GET", "/", "", {{"Date", {"Wed, 28 Mar 2007 01:29:59 +0000"}}}, "qGdzdERIC03wnaRNKh6OqZehG9s=")},
      {"unicode keys", v2Request("GET", "/dictionary/fran%C3%A7ais/pr%c3%a9f%c3%a8re", "",
                                 {{"Date", {"Wed, 28 Mar 2007 01:49:49 +0000"}}}, "DNEZGsoieTZ92F3bUfSPQcbGmlM=")},
  };
  for (auto& c : cases) {
    EXPECT_EQ(isReqAuthenticatedV2(c.r), ErrNone) << c.name;
    http::HeaderSet(c.r.Header, "Date", "Tue, 27 Mar 2007 00:00:00 +0000");
    EXPECT_EQ(isReqAuthenticatedV2(c.r), ErrSignatureDoesNotMatch) << c.name;
  }
}

// botocore signs a bucket's own path with a closing slash ("/b/?acl") while
// it sends "/b?acl"; the same slash after an object's name names another
// object and is refused.
TEST(SignatureV2, ABucketPathIsSignedWithOrWithoutItsClosingSlash) {
  const http::Header date = {{"Date", {"Tue, 27 Mar 2007 19:44:46 +0000"}}};
  EXPECT_EQ(isReqAuthenticatedV2(v2Request("GET", "/johnsmith", "acl", date, "c2WLPFtWHVgbEmeEG93a4cG37dM=")), ErrNone);
  const std::string overSlash =
      calculateSignatureV2(getStringToSignV2("GET", "/johnsmith/k/", "acl", date, ""), kExampleSecret);
  EXPECT_EQ(isReqAuthenticatedV2(v2Request("GET", "/johnsmith/k", "acl", date, overSlash)), ErrSignatureDoesNotMatch);
  EXPECT_EQ(isReqAuthenticatedV2(v2Request("GET", "/johnsmith/k/", "acl", date, overSlash)), ErrNone);
}

// With no credential in the context (a path the mapping middleware did not
// run on), an empty key would match the empty stored one and sign with an
// empty secret.
TEST(SignatureV2, AnEmptyAccessKeyNeverAuthenticates) {
  http::Request r;
  r.Method = "GET";
  r.URL.Path = r.URL.RawPath = "/b/k";
  r.Host = "s3.amazonaws.com";
  http::HeaderSet(r.Header, "Date", "Tue, 27 Mar 2007 19:36:42 +0000");
  http::HeaderSet(r.Header, "Authorization", "AWS :" + signatureV2({}, "GET", "/b/k", "", r.Header));
  EXPECT_EQ(isReqAuthenticatedV2(r), ErrInvalidAccessKeyID);
  EXPECT_EQ(checkKeyValid("", r).code, ErrInvalidAccessKeyID);
}

TEST(SignatureV2, PublishedPresignedExampleVerifiesUntilItExpires) {
  auto r = v2Request(
      "GET", "/johnsmith/photos/puppy.jpg",
      "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1175139620&Signature=NpgCjnDzrM%2BWFzoENXmpNDUsSn8%3D", {}, "");
  auto at = [](int64_t s) { return std::chrono::system_clock::from_time_t(static_cast<time_t>(s)); };
  EXPECT_EQ(doesPresignV2SignatureMatch(r, at(1175139000)), ErrNone);
  EXPECT_EQ(doesPresignV2SignatureMatch(r, at(1175139620)), ErrNone) << "the expiry second itself";
  EXPECT_EQ(doesPresignV2SignatureMatch(r, at(1175139621)), ErrExpiredPresignRequest);
  EXPECT_EQ(isReqAuthenticatedV2(r), ErrExpiredPresignRequest);
  // No further ahead than version 4 allows.
  EXPECT_EQ(doesPresignV2SignatureMatch(r, at(1175139620 - 604800)), ErrNone);
  EXPECT_EQ(doesPresignV2SignatureMatch(r, at(1175139620 - 604801)), ErrMaximumExpiresV2);
}

TEST(SignatureV2, PresignedQueryCodes) {
  testing::FakeIAM iam({});  // it answers that no other key exists
  auto q = [](std::string query) { return v2Request("GET", "/b/k", std::move(query), {}, ""); };
  EXPECT_EQ(doesPresignV2SignatureMatch(q("AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=x&Signature=a")),
            ErrMalformedExpires);
  EXPECT_EQ(
      doesPresignV2SignatureMatch(q("AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=9999999999&Signature=a&uploads")),
      ErrInvalidQueryParams);
  EXPECT_EQ(doesPresignV2SignatureMatch(q("AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=9999999999")),
            ErrInvalidQueryParams);
  EXPECT_EQ(doesPresignV2SignatureMatch(q("AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=9999999999&Signature=%zz")),
            ErrInvalidQueryParams);
  EXPECT_EQ(doesPresignV2SignatureMatch(q("AWSAccessKeyId=NOSUCHKEY0123456&Expires=9999999999&Signature=a")),
            ErrInvalidAccessKeyID);
}

TEST(SignatureV2, CanonicalForms) {
  EXPECT_EQ(canonicalizedResourceV2("/b/k", "uploadId=x&partNumber=2&prefix=p"), "/b/k?partNumber=2&uploadId=x");
  EXPECT_EQ(canonicalizedResourceV2("/b/k", "acl"), "/b/k?acl");
  EXPECT_EQ(canonicalizedResourceV2("/b/k", "acl=&acl=x"), "/b/k?acl=x") << "a later piece replaces";
  // The subresources botocore and s3cmd sign beyond the first list, sorted
  // byte-wise as they sort them.
  EXPECT_EQ(canonicalizedResourceV2("/b", "cors"), "/b?cors");
  EXPECT_EQ(canonicalizedResourceV2("/b/k", "select-type=2&select&x=1"), "/b/k?select&select-type=2");
  EXPECT_EQ(canonicalizedResourceV2("/b/k", "tagging&versionId=v&restore"), "/b/k?restore&tagging&versionId=v");
  EXPECT_EQ(canonicalizedResourceV2("/b", "object-lock&inventory&id=i&metrics"), "/b?inventory&metrics&object-lock");
  auto pieces = unescapeQueries("response-content-type=a%2Fb&x=c+d");
  ASSERT_TRUE(pieces);
  EXPECT_EQ((*pieces)[0], "response-content-type=a/b");
  EXPECT_EQ((*pieces)[1], "x=c d");
  http::Header h = {{"X-Amz-Meta-A", {"1", "2"}}, {"x-amz-date", {"d"}}, {"Content-Md5", {"m"}}};
  EXPECT_EQ(canonicalizedAmzHeadersV2(h), "x-amz-date:d\nx-amz-meta-a:1,2");
  EXPECT_EQ(getStringToSignV2("PUT", "/b", "", h, ""), "PUT\nm\n\n\nx-amz-date:d\nx-amz-meta-a:1,2\n/b")
      << "an x-amz-date leaves the date line empty";
  EXPECT_FALSE(compareSignatureV2("bWq2s1WEIj+Ydj0vQ697zp+IXMU", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="));
}

TEST(SignatureV2, HeaderCodes) {
  testing::FakeIAM iam({});  // it answers that no other key exists
  struct Case {
    std::string header;
    APIErrorCode want;
  };
  const Case cases[] = {
      {"AWS AKIAIOSFODNN7EXAMPLE", ErrMissingFields},
      {"AWS  AKIAIOSFODNN7EXAMPLE:x", ErrMissingFields},
      {"AWS AKIAIOSFODNN7EXAMPLE:x:y", ErrMissingFields},
      {"AWS NOSUCHKEY0123456:x", ErrInvalidAccessKeyID},
      {"AWS AKIAIOSFODNN7EXAMPLE:bm90IGl0", ErrSignatureDoesNotMatch},
  };
  for (const auto& c : cases) {
    auto r = v2Request("GET", "/b/k", "", {{"Authorization", {c.header}}}, "");
    EXPECT_EQ(isReqAuthenticatedV2(r), c.want) << c.header;
  }
}

TEST(SignatureV2, ClientSignedRequestsVerify) {
  testing::FakeIAM iam({{"CLIENTKEY0123456", {"client-secret-key", "alice"}}});
  for (const char* url : {"http://127.0.0.1:9000/bucket/some%20key", "http://127.0.0.1:9000/bucket/k?acl",
                          "http://127.0.0.1:9000/bucket/k?uploadId=u1&partNumber=3",
                          "http://127.0.0.1:9000/bucket/k?response-content-type=text%2Fplain"}) {
    auto req = testing::clientRequest("GET", url);
    s3client::signer::SignV2(req, "CLIENTKEY0123456", "client-secret-key", false);
    auto r = testing::fromClient(req);
    testing::storeCredential(r, "CLIENTKEY0123456", "client-secret-key");
    EXPECT_EQ(isReqAuthenticatedV2(r), ErrNone) << url;
    auto key = getReqAccessKeyV2(r);
    EXPECT_TRUE(key.owner);

    auto pre = testing::clientRequest("GET", url);
    s3client::signer::PreSignV2(pre, "CLIENTKEY0123456", "client-secret-key", 600, false);
    auto p = testing::fromClient(pre);
    EXPECT_EQ(isReqAuthenticatedV2(p), ErrNone) << "presigned " << url;
  }
}

}  // namespace
}  // namespace vorerero::cmd
