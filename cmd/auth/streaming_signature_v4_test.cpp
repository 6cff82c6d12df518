#include "cmd/auth/streaming_signature_v4.h"

#include <gtest/gtest.h>

#include "cmd/api_error_values.h"
#include "cmd/auth/auth_test_fixture.h"
#include "cmd/auth/signature_v4_utils.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/signer/signer.h"

namespace vorerero::cmd {
namespace {

using testing::kExampleKey;
using testing::kExampleSecret;

// AWS's chunked upload example: 64 KiB and 1 KiB of "a", then the final
// chunk, each signed in the chain from the seed.
constexpr std::string_view kSeed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
constexpr std::string_view kChunk1 = "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648";
constexpr std::string_view kChunk2 = "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497";
constexpr std::string_view kChunk3 = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9";

std::string frame(size_t n, std::string_view sig, char fill = 'a') {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", n);
  return std::string(size) + ";chunk-signature=" + std::string(sig) + "\r\n" + std::string(n, fill) + "\r\n";
}

http::Request exampleUpload(std::string body) {
  http::Request r;
  r.Method = "PUT";
  r.URL.Path = "/examplebucket/chunkObject.txt";
  r.Host = "s3.amazonaws.com";
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Header = {
      {"X-Amz-Date", {"20130524T000000Z"}},
      {"X-Amz-Storage-Class", {"REDUCED_REDUNDANCY"}},
      {"X-Amz-Content-Sha256", {std::string(streamingContentSHA256)}},
      {"Content-Encoding", {"aws-chunked"}},
      {"X-Amz-Decoded-Content-Length", {"66560"}},
      {"Content-Length", {"66824"}},
      {"Authorization",
       {"AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
        "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
        "x-amz-decoded-content-length;x-amz-storage-class,Signature=" +
        std::string(kSeed)}},
  };
  r.Body = std::make_shared<io::StringReader>(std::move(body));
  testing::storeCredential(r, kExampleKey, kExampleSecret);
  return r;
}

std::string exampleBody() { return frame(65536, kChunk1) + frame(1024, kChunk2) + frame(0, kChunk3); }

// Reads everything with reads of bufSize; the data and the error that ended it.
std::pair<std::string, Error> drain(io::Reader& r, size_t bufSize) {
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, {}};
    out.append(buf.data(), *n);
  }
}

TEST(StreamingSignatureV4, PublishedExampleVerifiesChunkByChunk) {
  auto body = exampleBody();
  ASSERT_EQ(body.size(), 66824u);
  auto seed = calculateSeedSignature(exampleUpload(body));
  ASSERT_EQ(seed.code, ErrNone);
  EXPECT_EQ(seed.signature, kSeed);
  EXPECT_EQ(seed.region, "us-east-1");
  EXPECT_EQ(getChunkSignature(seed.cred, kSeed, "us-east-1", seed.date,
                              encoding::HexEncode(digest::SHA256(std::string(65536, 'a')))),
            kChunk1);
  for (size_t bufSize : {size_t{1}, size_t{1000}, size_t{100000}}) {
    auto r = newSignV4ChunkedReader(exampleUpload(body));
    ASSERT_EQ(r.code, ErrNone);
    auto [data, err] = drain(*r.reader, bufSize);
    EXPECT_FALSE(err) << err.Message() << " reading by " << bufSize;
    EXPECT_EQ(data, std::string(66560, 'a'));
  }
}

TEST(StreamingSignatureV4, ATamperedChunkFailsTheRead) {
  // The second chunk's data changed: the first chunk is delivered, the read
  // that ends the second fails.
  std::string body = frame(65536, kChunk1) + frame(1024, kChunk2, 'b') + frame(0, kChunk3);
  auto r = newSignV4ChunkedReader(exampleUpload(body));
  ASSERT_EQ(r.code, ErrNone);
  auto [data, err] = drain(*r.reader, 4096);
  EXPECT_EQ(err, errSignatureMismatch);
  EXPECT_EQ(data, std::string(65536, 'a')) << "the first chunk, and nothing of the second";

  // The final chunk unsigned.
  r = newSignV4ChunkedReader(exampleUpload(frame(65536, kChunk1) + frame(1024, kChunk2) + "0\r\n\r\n"));
  ASSERT_EQ(r.code, ErrNone);
  EXPECT_EQ(drain(*r.reader, 4096).second, errSignatureMismatch);
}

TEST(StreamingSignatureV4, MalformedFraming) {
  struct Case {
    const char* name;
    std::string body;
    Error want;
  };
  const std::string one = frame(65536, kChunk1);
  const Case cases[] = {
      {"short data", "10000;chunk-signature=" + std::string(kChunk1) + "\r\n" + std::string(65535, 'a'),
       io::ErrUnexpectedEOF},
      {"LF alone after data", "10000;chunk-signature=" + std::string(kChunk1) + "\r\n" + std::string(65536, 'a') + "\n",
       errMalformedEncoding},
      {"long header line", std::string(5000, '1') + "\r\n", errLineTooLong},
      {"no header end", "10000;chunk-signature=abc", io::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    auto r = newSignV4ChunkedReader(exampleUpload(c.body));
    ASSERT_EQ(r.code, ErrNone);
    EXPECT_EQ(drain(*r.reader, 4096).second, c.want) << c.name;
  }
  auto bad = newSignV4ChunkedReader(exampleUpload("1g;chunk-signature=x\r\n"));
  EXPECT_EQ(drain(*bad.reader, 4096).second.Message(), "invalid byte in chunk length");
  auto big = newSignV4ChunkedReader(exampleUpload("10000000000000000;chunk-signature=x\r\n"));
  EXPECT_EQ(drain(*big.reader, 4096).second.Message(), "http chunk length too large");
}

TEST(StreamingSignatureV4, ChunkHeaderParsing) {
  EXPECT_EQ(parseHexUint("10").value(), 16u);
  EXPECT_EQ(parseHexUint("FF").value(), parseHexUint("ff").value());
  EXPECT_EQ(parseHexUint("").value(), 0u);
  EXPECT_EQ(parseHexUint("ffffffffffffffff").value(), ~uint64_t{0});
  auto [size, sig] = parseS3ChunkExtension("400;chunk-signature=abc \r\n");
  EXPECT_EQ(size, "400");
  EXPECT_EQ(sig, "abc");
  EXPECT_EQ(parseS3ChunkExtension("0\r\n").first, "0");
  EXPECT_EQ(String(verifyChunk), "verifyChunk");
  EXPECT_EQ(String(static_cast<chunkState>(9)), "");
}

TEST(StreamingSignatureV4, SeedChecks) {
  auto r = exampleUpload(exampleBody());
  http::HeaderSet(r.Header, "X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
  EXPECT_EQ(newSignV4ChunkedReader(r).code, ErrContentSHA256Mismatch);
  r = exampleUpload(exampleBody());
  http::HeaderSet(r.Header, "X-Amz-Storage-Class", "STANDARD");
  EXPECT_EQ(newSignV4ChunkedReader(r).code, ErrSignatureDoesNotMatch);
  r = exampleUpload(exampleBody());
  http::HeaderDel(r.Header, "X-Amz-Date");
  EXPECT_EQ(newSignV4ChunkedReader(r).code, ErrUnsignedHeaders) << "a signed header missing";
}

// The project's S3 client frames and signs; the server strips and verifies.
TEST(StreamingSignatureV4, ClientStreamingUploadVerifies) {
  testing::FakeIAM iam({{"CLIENTKEY0123456", {"client-secret-key", "alice"}}});
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  auto req = testing::clientRequest("PUT", "http://127.0.0.1:9000/bucket/object");
  req.Body = std::make_shared<io::StringReader>(data);
  s3client::signer::StreamingSignV4(req, "CLIENTKEY0123456", "client-secret-key", "", "us-east-1",
                                    static_cast<int64_t>(data.size()), std::chrono::system_clock::now());
  auto r = testing::fromClient(req);
  // What went on the wire.
  auto framed = drain(*r.Body, 7000);
  ASSERT_FALSE(framed.second);
  r.Body = std::make_shared<io::StringReader>(framed.first);
  auto reader = newSignV4ChunkedReader(r);
  ASSERT_EQ(reader.code, ErrNone);
  auto [got, err] = drain(*reader.reader, 5000);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, data);

  // One byte flipped inside the last data chunk.
  std::string corrupted = framed.first;
  corrupted[corrupted.size() - 100] ^= 1;
  r.Body = std::make_shared<io::StringReader>(corrupted);
  reader = newSignV4ChunkedReader(r);
  ASSERT_EQ(reader.code, ErrNone);
  EXPECT_EQ(drain(*reader.reader, 5000).second, errSignatureMismatch);
}

}  // namespace
}  // namespace vorerero::cmd
