#include "cmd/auth/streaming_signature_v4.h"

#include <gtest/gtest.h>

#include "cmd/auth/auth_test_fixture.h"
#include "cmd/auth/signature_v4_utils.h"
#include "cmd/errors/api_error_values.h"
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

TEST(StreamingSignatureV4, NothingMayFollowTheFinalChunk) {
  auto r = newSignV4ChunkedReader(exampleUpload(exampleBody() + "GARBAGE"));
  ASSERT_EQ(r.code, ErrNone);
  EXPECT_EQ(drain(*r.reader, 4096).second, errMalformedEncoding);
  // And a failed reader stays failed.
  std::vector<char> buf(16);
  EXPECT_FALSE(r.reader->Read(buf).has_value());
  EXPECT_EQ(r.reader->Failure(), errMalformedEncoding);
}

constexpr std::string_view kTrailer = "x-amz-checksum-crc32";

// STREAMING-UNSIGNED-PAYLOAD-TRAILER as botocore frames it: unsigned chunks,
// the final chunk, the announced trailer and an empty line.
std::string unsignedFrame(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

std::unique_ptr<s3ChunkedReader> unsignedReader(std::string body) {
  http::Request r;
  r.Method = "PUT";
  r.Body = std::make_shared<io::StringReader>(std::move(body));
  return newUnsignedChunkedReader(r, std::string(kTrailer));
}

TEST(StreamingTrailers, UnsignedChunksAndTheirTrailer) {
  const std::string body =
      unsignedFrame("hello, ") + unsignedFrame("world") + "0\r\nx-amz-checksum-crc32:y/Q5Jg==\r\n\r\n";
  for (size_t bufSize : {size_t{1}, size_t{5}, size_t{4096}}) {
    auto r = unsignedReader(body);
    auto [data, err] = drain(*r, bufSize);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(data, "hello, world");
    EXPECT_EQ(r->Trailers().at(std::string(kTrailer)), "y/Q5Jg==");
  }
  // A chunk extension of an unsigned chunk means nothing; a trailer name in
  // another case and blanks around the value are the same trailer.
  auto r = unsignedReader("5;ext=1\r\nhello\r\n0\r\nX-Amz-Checksum-CRC32: y/Q5Jg== \r\n\r\n");
  auto [data, err] = drain(*r, 4096);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(r->Trailers().at(std::string(kTrailer)), "y/Q5Jg==");
}

// Bodies that lie about their framing fail the read with an error the S3
// layer answers with a 4xx, never with data taken for the object's.
TEST(StreamingTrailers, LyingBodies) {
  const std::string end = "0\r\nx-amz-checksum-crc32:y/Q5Jg==\r\n\r\n";
  std::string manyFields = "0\r\n";
  for (int i = 0; i < 100000; ++i) manyFields += "x-amz-checksum-crc32:y/Q5Jg==\r\n";
  struct Case {
    const char* name;
    std::string body;
    Error want;
  };
  const Case cases[] = {
      {"no final chunk", unsignedFrame("hello"), io::ErrUnexpectedEOF},
      {"no end of the trailer", unsignedFrame("hello") + "0\r\nx-amz-checksum-crc32:y/Q5Jg==\r\n",
       io::ErrUnexpectedEOF},
      {"the trailer missing", unsignedFrame("hello") + "0\r\n\r\n", errMalformedTrailer},
      {"a trailer not announced", unsignedFrame("hello") + "0\r\nx-amz-checksum-sha256:abc=\r\n\r\n",
       errMalformedTrailer},
      {"another header as trailer", unsignedFrame("hello") + "0\r\nx-amz-meta-a:b\r\n\r\n", errMalformedTrailer},
      {"the trailer twice",
       unsignedFrame("hello") + "0\r\n" + std::string(kTrailer) + ":a\r\n" + std::string(kTrailer) + ":a\r\n\r\n",
       errMalformedTrailer},
      {"100,000 trailer fields", unsignedFrame("hello") + manyFields + "\r\n", errMalformedTrailer},
      {"a trailer line of 5000 bytes",
       unsignedFrame("hello") + "0\r\nx-amz-checksum-crc32:" + std::string(5000, 'A') + "\r\n\r\n",
       errMalformedTrailer},
      {"a trailer line with no colon", unsignedFrame("hello") + "0\r\ngarbage\r\n\r\n", errMalformedTrailer},
      {"garbage after the trailer", unsignedFrame("hello") + end + "x", errMalformedEncoding},
      {"a chunk size of 18 hex digits", "000000000000000005\r\nhello\r\n" + end, errChunkTooLarge},
      {"a 2 MB chunk extension", "5;" + std::string(2 << 20, 'e') + "\r\nhello\r\n" + end, errLineTooLong},
      {"no chunk size", "\r\nhello\r\n" + end, errInvalidChunkByte},
      {"a size line ending in LF alone", "5\nhello\r\n" + end, errMalformedEncoding},
      {"data longer than its chunk", "3\r\nhello\r\n" + end, errMalformedEncoding},
  };
  for (const auto& c : cases) {
    auto r = unsignedReader(c.body);
    EXPECT_EQ(drain(*r, 4096).second, c.want) << c.name;
  }
}

// STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER: the chain of chunk signatures
// goes on over the trailer, which is signed after the final chunk.
TEST(StreamingTrailers, SignedTrailerEndsTheChain) {
  testing::FakeIAM iam({{"CLIENTKEY0123456", {"client-secret-key", "alice"}}});
  auto req = testing::clientRequest("PUT", "http://127.0.0.1:9000/bucket/object");
  s3client::http::HeaderSet(req.Headers, "X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER");
  s3client::http::HeaderSet(req.Headers, "X-Amz-Trailer", std::string(kTrailer));
  s3client::signer::SignV4At(req, "CLIENTKEY0123456", "client-secret-key", "", "us-east-1", "s3",
                             std::chrono::system_clock::now());
  auto r = testing::fromClient(req);
  auto seed = calculateSeedSignature(r);
  ASSERT_EQ(seed.code, ErrNone);
  const std::string data = "hello";
  std::string chunkSig =
      getChunkSignature(seed.cred, seed.signature, seed.region, seed.date, encoding::HexEncode(digest::SHA256(data)));
  std::string finalSig =
      getChunkSignature(seed.cred, chunkSig, seed.region, seed.date, encoding::HexEncode(digest::SHA256("")));
  const std::string trailerLine = std::string(kTrailer) + ":y/Q5Jg==";
  std::string trailerSig = getTrailerSignature(seed.cred, finalSig, seed.region, seed.date, trailerLine + "\n");
  auto body = [&](std::string_view line, std::string_view sig) {
    return "5;chunk-signature=" + chunkSig + "\r\nhello\r\n0;chunk-signature=" + finalSig + "\r\n" + std::string(line) +
           "\r\nx-amz-trailer-signature:" + std::string(sig) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string body;
    Error want;
  };
  const Case cases[] = {
      {"as signed", body(trailerLine, trailerSig), {}},
      {"the trailer changed", body(std::string(kTrailer) + ":AAAAAA==", trailerSig), errSignatureMismatch},
      {"the trailer signed as the chain's first",
       body(trailerLine, getTrailerSignature(seed.cred, seed.signature, seed.region, seed.date, trailerLine + "\n")),
       errSignatureMismatch},
      {"no trailer signature",
       "5;chunk-signature=" + chunkSig + "\r\nhello\r\n0;chunk-signature=" + finalSig + "\r\n" + trailerLine +
           "\r\n\r\n",
       errSignatureMismatch},
  };
  for (const auto& c : cases) {
    r.Body = std::make_shared<io::StringReader>(c.body);
    auto reader = newSignV4ChunkedReader(r, std::string(kTrailer));
    ASSERT_EQ(reader.code, ErrNone);
    auto [got, err] = drain(*reader.reader, 3);
    EXPECT_EQ(err, c.want) << c.name << ": " << err.Message();
    if (!c.want) {
      EXPECT_EQ(got, data);
      EXPECT_EQ(reader.reader->Trailers().at(std::string(kTrailer)), "y/Q5Jg==");
    }
  }
}

}  // namespace
}  // namespace vorerero::cmd
