#include "s3client/pkg/signer/signer.h"

#include <gtest/gtest.h>

#include "pkg/base/testing/trickle_reader.h"

namespace s3client::signer {
namespace {

using namespace std::chrono;

constexpr std::string_view kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const Time kExampleTime = sys_days{year{2013} / 5 / 24};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

http::Request newRequest(std::string method, const std::string& url, const http::Header& headers = {}) {
  http::Request r;
  r.Method = std::move(method);
  auto u = http::ParseURL(url);
  EXPECT_TRUE(u) << url;
  r.Url = *u;
  for (auto& [k, v] : headers) r.Headers[http::CanonicalHeaderKey(k)] = v;
  return r;
}

// Walks a framed body: (hex size, chunk signature) of each chunk, or an
// empty list when the framing is broken.
std::vector<std::pair<std::string, std::string>> chunkLines(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    size_t semi = body.find(";chunk-signature=", pos);
    if (eol == std::string::npos || semi == std::string::npos || semi > eol) return {};
    std::string size = body.substr(pos, semi - pos);
    out.emplace_back(size, body.substr(semi + 17, eol - semi - 17));
    pos = eol + 2 + std::stoul(size, nullptr, 16);
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
  return out;
}

// The examples of the published AWS Signature Version 4 documentation for S3.
TEST(SignV4Test, PublishedExamples) {
  struct Case {
    std::string name, method, url;
    http::Header headers;
    std::string signedHeaders, signature;
  };
  const Case cases[] = {
      {"get object",
       "GET",
       "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", {"bytes=0-9"}}, {"X-Amz-Content-Sha256", {kEmptyHash}}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object",
       "PUT",
       "https://examplebucket.s3.amazonaws.com/test$file.text",
       {{"Date", {"Fri, 24 May 2013 00:00:00 GMT"}},
        {"X-Amz-Storage-Class", {"REDUCED_REDUNDANCY"}},
        {"X-Amz-Content-Sha256", {"44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}}},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get bucket lifecycle",
       "GET",
       "https://examplebucket.s3.amazonaws.com/?lifecycle",
       {{"X-Amz-Content-Sha256", {kEmptyHash}}},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       "GET",
       "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       {{"X-Amz-Content-Sha256", {kEmptyHash}}},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    http::Request r = newRequest(c.method, c.url, c.headers);
    SignV4At(r, kAccess, kSecret, "", "us-east-1", "s3", kExampleTime);
    EXPECT_EQ(http::HeaderGet(r.Headers, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signedHeaders + ", Signature=" + c.signature)
        << c.name;
  }
}

// The published presigned-URL example, from the building blocks.
TEST(SignV4Test, PublishedPresignExampleFromBuildingBlocks) {
  http::Request r = newRequest(
      "GET",
      "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
      "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires="
      "86400&X-Amz-SignedHeaders=host");
  std::string canonical = getCanonicalRequest(r, signingSkippedHeaders(), kUnsignedPayload);
  std::string sts = getStringToSignV4(kExampleTime, "us-east-1", canonical, "s3");
  EXPECT_EQ(getSignature(getSigningKey(kSecret, "us-east-1", kExampleTime, "s3"), sts),
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// The published example of a chunked upload: 66560 bytes of 'a'.
TEST(StreamingSignV4Test, PublishedExample) {
  http::Request r = newRequest("PUT", "https://s3.amazonaws.com/examplebucket/chunkObject.txt",
                               {{"X-Amz-Storage-Class", {"REDUCED_REDUNDANCY"}},
                                {"Content-Encoding", {"aws-chunked"}},
                                {"Content-Length", {"66824"}}});
  r.Body = std::make_shared<vorerero::testing::TrickleReader>(std::string(66560, 'a'), 1000);
  StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", 66560, kExampleTime);
  EXPECT_EQ(http::HeaderGet(r.Headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,SignedHeaders="
            "content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length;"
            "x-amz-storage-class,Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9");
  EXPECT_EQ(r.ContentLength, 66824);
  auto body = vorerero::io::ReadAll(*r.Body);
  ASSERT_TRUE(body);
  EXPECT_EQ(static_cast<int64_t>(body->size()), 66824);
  auto chunks = chunkLines(*body);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], std::make_pair(std::string("10000"),
                                      std::string("ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648")));
  EXPECT_EQ(chunks[1], std::make_pair(std::string("400"),
                                      std::string("0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497")));
  EXPECT_EQ(chunks[2], std::make_pair(std::string("0"),
                                      std::string("b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9")));
}

// The examples of the published AWS Signature Version 2 documentation.
TEST(SignV2Test, PublishedExamples) {
  struct Case {
    std::string method, url;
    http::Header headers;
    std::string signature;
  };
  const Case cases[] = {
      {"GET",
       "http://johnsmith.s3.amazonaws.com/photos/puppy.jpg",
       {{"Date", {"Tue, 27 Mar 2007 19:36:42 +0000"}}},
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"PUT",
       "http://johnsmith.s3.amazonaws.com/photos/puppy.jpg",
       {{"Content-Type", {"image/jpeg"}}, {"Date", {"Tue, 27 Mar 2007 21:15:45 +0000"}}},
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"GET",
       "http://johnsmith.s3.amazonaws.com/?prefix=photos&max-keys=50&marker=puppy",
       {{"User-Agent", {"Mozilla/5.0"}}, {"Date", {"Tue, 27 Mar 2007 19:42:41 +0000"}}},
       "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"GET",
       "http://johnsmith.s3.amazonaws.com/?acl",
       {{"Date", {"Tue, 27 Mar 2007 19:44:46 +0000"}}},
       "c2WLPFtWHVgbEmeEG93a4cG37dM="},
  };
  for (const auto& c : cases) {
    http::Request r = newRequest(c.method, c.url, c.headers);
    SignV2(r, kAccess, kSecret, /*virtualHost=*/true);
    EXPECT_EQ(http::HeaderGet(r.Headers, "Authorization"), "AWS AKIAIOSFODNN7EXAMPLE:" + c.signature) << c.url;
  }
}

struct BotocoreVector {
  std::string name, method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body, v4, presigned, v2;
};

const BotocoreVector kBotocore[] = {
#include "s3client/pkg/signer/testdata/botocore_vectors.inc"
};

const Time kBotocoreTime = sys_days{year{2024} / 2 / 29} + 23h + 59min + 58s;

http::Request fromVector(const BotocoreVector& v) {
  http::Request r = newRequest(v.method, v.url);
  for (const auto& [k, val] : v.headers) http::HeaderSet(r.Headers, k, val);
  return r;
}

// botocore's own signers on the same requests at the same time.
TEST(SignerBotocoreTest, SameSignatures) {
  for (const auto& v : kBotocore) {
    http::Request r = fromVector(v);
    SignV4At(r, kAccess, kSecret, "", "us-east-1", "s3", kBotocoreTime);
    EXPECT_EQ(http::HeaderGet(r.Headers, "Authorization"), v.v4) << v.name;

    http::Request p = fromVector(v);
    http::HeaderSet(p.Headers, "X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
    PreSignV4At(p, kAccess, kSecret, "", "us-east-1", 604800, kBotocoreTime);
    std::string q = p.Url.RawQuery;
    EXPECT_EQ(q.substr(q.rfind("&X-Amz-Signature=") + 17), v.presigned) << v.name;

    http::Request s = fromVector(v);
    http::HeaderDel(s.Headers, "X-Amz-Content-Sha256");
    http::HeaderSet(s.Headers, "Date", "Thu, 29 Feb 2024 23:59:58 GMT");
    SignV2(s, kAccess, kSecret, /*virtualHost=*/v.name == "virtual_host");
    EXPECT_EQ(http::HeaderGet(s.Headers, "Authorization"), v.v2) << v.name;
  }
}

TEST(SignV4Test, CanonicalFormRules) {
  http::Request r = newRequest("GET", "http://h:9000/b/o?z=1&novalue&s=a%20b&p=a%2Bb&a=2",
                               {{"X-Amz-Meta-Two", {"  a   b ", " c"}},
                                {"Content-Type", {"text/plain"}},
                                {"User-Agent", {"ua"}},
                                {"X-Amz-Content-Sha256", {""}}});
  SignV4At(r, kAccess, kSecret, "", "us-east-1", "s3", kExampleTime);
  EXPECT_EQ(r.Url.RawQuery, "a=2&novalue=&p=a%2Bb&s=a%20b&z=1");
  EXPECT_EQ(http::HeaderGet(r.Headers, "X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(getCanonicalHeaders(r, signingSkippedHeaders()),
            "content-type:text/plain\nhost:h:9000\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
            "x-amz-date:20130524T000000Z\nx-amz-meta-two:a b,c\n");
  std::string auth = http::HeaderGet(r.Headers, "Authorization");
  EXPECT_NE(auth.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-two,"),
            std::string::npos)
      << auth;

  http::Request hosted = newRequest("GET", "http://h:9000");
  hosted.Host = "other:1";
  std::string canonical = getCanonicalRequest(hosted, signingSkippedHeaders(), kUnsignedPayload);
  EXPECT_EQ(canonical, "GET\n\n\nhost:other:1\n\nhost\nUNSIGNED-PAYLOAD");
}

TEST(SignV4Test, EdgeCases) {
  for (auto [id, secret] : {std::pair{"", "s"}, std::pair{"a", ""}}) {
    http::Request r = newRequest("GET", "http://h/b?x=1&a=2");
    SignV4(r, id, secret, "", "us-east-1");
    PreSignV4(r, id, secret, "", "us-east-1", 60);
    SignV2(r, id, secret, false);
    PreSignV2(r, id, secret, 60, false);
    EXPECT_TRUE(r.Headers.empty());
    EXPECT_EQ(r.Url.RawQuery, "x=1&a=2");
  }

  http::Request sts = newRequest("POST", "https://sts.example/", {{"X-Amz-Content-Sha256", {"abc"}}});
  SignV4At(sts, kAccess, kSecret, "tok", "us-east-1", "sts", kExampleTime);
  EXPECT_EQ(http::HeaderValues(sts.Headers, "X-Amz-Content-Sha256"), nullptr);
  EXPECT_EQ(http::HeaderGet(sts.Headers, "X-Amz-Security-Token"), "tok");
  EXPECT_NE(http::HeaderGet(sts.Headers, "Authorization").find("x-amz-security-token"), std::string::npos);

  // The scope date is the UTC one, whatever the local zone.
  EXPECT_EQ(getScope("r", sys_days{year{2020} / 1 / 1} - 1s, "s3"), "20191231/r/s3/aws4_request");

  http::Request p = newRequest("GET", "https://h/b/o?versionId=1");
  PreSignV4At(p, kAccess, kSecret, "tok", "us-east-1", 3600, kExampleTime);
  std::string q = p.Url.RawQuery;
  EXPECT_TRUE(q.starts_with("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524")) << q;
  EXPECT_NE(q.find("X-Amz-SignedHeaders=host&versionId=1&X-Amz-Signature="), std::string::npos)
      << q << ": a presigned URL signs no header its user would have to send";
  EXPECT_NE(q.find("X-Amz-Security-Token=tok"), std::string::npos);
}

TEST(SignV2Test, ResourceRules) {
  struct Case {
    std::string url;
    bool virtualHost;
    std::string resource;  // the last line of the string to sign
  };
  const Case cases[] = {
      {"http://h/b/o?uploadId=U&partNumber=3", false, "/b/o?partNumber=3&uploadId=U"},
      {"http://h/b/o?uploads", false, "/b/o?uploads"},
      {"http://h/b?delete=", false, "/b?delete"},
      {"http://h/b?prefix=a&max-keys=5", false, "/b"},
      {"http://bkt.h.example/o", true, "/bkt/o"},
      {"http://localhost:9000/o", true, "/o"},
      {"http://h/b/a%20b?versionId=x%2By", false, "/b/a%20b?versionId=x+y"},
  };
  for (const auto& c : cases) {
    http::Request r = newRequest("GET", c.url);
    std::string sts = stringToSignV2(r, c.virtualHost);
    EXPECT_EQ(sts.substr(sts.rfind('\n') + 1), c.resource) << c.url;
  }

  http::Request r =
      newRequest("PUT", "http://h/b/o",
                 {{"X-Amz-Meta-Colour", {"first", "second"}}, {"Date", {"Tue, 27 Mar 2007 19:36:42 +0000"}}});
  EXPECT_EQ(stringToSignV2(r, false), "PUT\n\n\nTue, 27 Mar 2007 19:36:42 +0000\nx-amz-meta-colour:first,second\n/b/o");
  SignV2(r, kAccess, kSecret, false);
  EXPECT_EQ(http::HeaderGet(r.Headers, "Date"), "Tue, 27 Mar 2007 19:36:42 +0000");
}

TEST(SignV2Test, Presigned) {
  const Time t = sys_days{year{2007} / 3 / 27};
  const int64_t expiry = duration_cast<seconds>(t.time_since_epoch()).count() + 60;
  for (auto [host, key] : {std::pair{"bkt.storage.googleapis.com", "GoogleAccessId"},
                           std::pair{"storage.googleapis.com", "AWSAccessKeyId"}}) {
    http::Request r = newRequest("GET", std::string("https://") + host + "/o");
    PreSignV2At(r, kAccess, kSecret, 60, false, t);
    std::string q = r.Url.RawQuery;
    EXPECT_TRUE(q.starts_with(std::string(key) == "GoogleAccessId"
                                  ? fmt::format("Expires={}&GoogleAccessId=AKIAIOSFODNN7EXAMPLE&Signature=", expiry)
                                  : fmt::format("AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires={}&Signature=", expiry)))
        << q;
    std::string sig = q.substr(q.find("Signature=") + 10);
    EXPECT_EQ(sig.find_first_of("+="), std::string::npos) << sig;
  }
}

TEST(StreamingSignV4Test, Lengths) {
  EXPECT_EQ(getSignedChunkLength(65536), 65626);
  EXPECT_EQ(getSignedChunkLength(0), 86);
  EXPECT_EQ(getStreamLength(65536, kStreamChunkSize), 65712);
  EXPECT_EQ(getStreamLength(100, kStreamChunkSize), 273);
  EXPECT_EQ(getStreamLength(0, kStreamChunkSize), 86);
}

TEST(StreamingSignV4Test, BodiesFrameAsDeclared) {
  struct Case {
    int64_t size;
    size_t step;
    std::vector<std::string> sizes;  // hex sizes of the chunk lines
  };
  const Case cases[] = {
      {0, 1, {"0"}},
      {100, 7, {"64", "0"}},
      {65536, 4096, {"10000", "0"}},
      {65536 * 2 + 5, 1000, {"10000", "10000", "5", "0"}},
  };
  for (const auto& c : cases) {
    http::Request r = newRequest("PUT", "http://h/b/o", {{"Content-Type", {"x/y"}}});
    r.Body = std::make_shared<vorerero::testing::TrickleReader>(std::string(c.size, 'x'), c.step);
    StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", c.size, kExampleTime);
    EXPECT_EQ(http::HeaderGet(r.Headers, "X-Amz-Decoded-Content-Length"), std::to_string(c.size));
    EXPECT_EQ(http::HeaderGet(r.Headers, "Authorization").find("content-type"), std::string::npos);
    auto body = vorerero::io::ReadAll(*r.Body);
    ASSERT_TRUE(body) << c.size;
    EXPECT_EQ(static_cast<int64_t>(body->size()), r.ContentLength) << "declared length is what is sent";
    std::vector<std::string> sizes;
    for (const auto& [size, sig] : chunkLines(*body)) {
      EXPECT_EQ(sig.size(), 64u);
      sizes.push_back(size);
    }
    EXPECT_EQ(sizes, c.sizes) << c.size;
  }
}

TEST(StreamingSignV4Test, BodyOfTheWrongLengthFails) {
  for (auto [declared, actual] : {std::pair{10, 5}, std::pair{10, 15}}) {
    http::Request r = newRequest("PUT", "http://h/b/o");
    r.Body = std::make_shared<vorerero::io::StringReader>(std::string(actual, 'x'));
    StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", declared, kExampleTime);
    auto body = vorerero::io::ReadAll(*r.Body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Message(), fmt::format("http: ContentLength={} with Body length {}", declared, actual));
  }
  auto failing = vorerero::errors::New("disk gone");
  http::Request r = newRequest("PUT", "http://h/b/o");
  r.Body = std::make_shared<vorerero::testing::TrickleReader>("abc", 1, failing);
  StreamingSignV4(r, kAccess, kSecret, "", "us-east-1", 10, kExampleTime);
  EXPECT_EQ(vorerero::io::ReadAll(*r.Body).error(), failing);
}

}  // namespace
}  // namespace s3client::signer
