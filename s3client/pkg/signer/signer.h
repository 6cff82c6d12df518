// Request signing of the S3 client: AWS Signature Version 4 (header and
// presigned forms, POST policies), Version 2, and the streaming form of V4
// whose body frames and signs 64 KiB chunks as the transport reads it.
//
// Every operation changes the request's headers and raw query in place and
// returns it. Empty keys leave the request unsigned. The functions ending in
// "At" take the signing time; the others read the system clock once.
//
// Thread safety: the functions share only read-only tables; a request
// belongs to one thread while it is signed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "pkg/base/io.h"
#include "s3client/pkg/http/request.h"

namespace s3client::signer {

using Time = std::chrono::system_clock::time_point;
using SkipSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view kSignV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr int64_t kStreamChunkSize = int64_t{64} * 1024;

// Header names (canonical) left out of V4 header and presigned signatures.
const SkipSet& signingSkippedHeaders();
// ... and out of the seed signature of the streaming form.
const SkipSet& streamingSkippedHeaders();

// --- Signature Version 4 ---
http::Request& SignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      std::string_view sessionToken, std::string_view region);
http::Request& signV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      std::string_view sessionToken, std::string_view region, std::string_view service);
http::Request& SignV4At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                        std::string_view sessionToken, std::string_view region, std::string_view service, Time t);
http::Request& PreSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         std::string_view sessionToken, std::string_view region, int64_t expires);
http::Request& PreSignV4At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                           std::string_view sessionToken, std::string_view region, int64_t expires, Time t);
std::string PostPresignSignatureV4(std::string_view policyBase64, Time t, std::string_view secretAccessKey,
                                   std::string_view region);

std::string GetCredential(std::string_view accessKeyID, std::string_view region, Time t, std::string_view service);
std::string getScope(std::string_view region, Time t, std::string_view service);
std::string getSigningKey(std::string_view secret, std::string_view region, Time t, std::string_view service);
std::string getSignature(std::string_view signingKey, std::string_view stringToSign);
std::string getStringToSignV4(Time t, std::string_view region, std::string_view canonicalRequest,
                              std::string_view service);
// Also rewrites the request's raw query to the normalised, signed form.
std::string getCanonicalRequest(http::Request& req, const SkipSet& skip, std::string_view hashedPayload);
std::string getCanonicalHeaders(const http::Request& req, const SkipSet& skip);
std::string getSignedHeaders(const http::Request& req, const SkipSet& skip);
std::string getHashedPayload(const http::Request& req);
void setUnsignedIfEmptyHash(http::Request& req);
std::string signV4TrimAll(std::string_view s);
// "20130524T000000Z".
std::string formatAmzDate(Time t);

// --- Signature Version 2 ---
http::Request& SignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                      bool virtualHost);
http::Request& SignV2At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                        bool virtualHost, Time t);
http::Request& PreSignV2(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                         int64_t expires, bool virtualHost);
http::Request& PreSignV2At(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                           int64_t expires, bool virtualHost, Time t);
std::string PostPresignSignatureV2(std::string_view policyBase64, std::string_view secretAccessKey);
std::string stringToSignV2(const http::Request& req, bool virtualHost);
std::string preStringToSignV2(const http::Request& req, bool virtualHost);
std::string encodeURL2Path(const http::Request& req, bool virtualHost);

// --- Streaming Signature Version 4 ---
// Length of one framed chunk of s data bytes.
int64_t getSignedChunkLength(int64_t chunkDataSize);
// Length of the framed body of n data bytes, the final empty chunk
// included (also for n = 0, whose body is that chunk alone).
int64_t getStreamLength(int64_t dataLen, int64_t chunkSize);
std::string buildChunkStringToSign(Time t, std::string_view region, std::string_view previousSignature,
                                   std::string_view chunkData);
std::string buildChunkSignature(std::string_view chunkData, Time t, std::string_view region,
                                std::string_view previousSignature, std::string_view secretAccessKey);

// Frames and signs the body as it is read. Owns the underlying body:
// Close closes it when it is closable.
class StreamingReader final : public vorerero::io::ReadCloser {
 public:
  StreamingReader(std::string accessKeyID, std::string secretAccessKey, std::string sessionToken, std::string region,
                  int64_t contentLen, std::shared_ptr<vorerero::io::Reader> body, Time reqTime);
  vorerero::Result<size_t> Read(std::span<char> buf) override;
  vorerero::Error Close() override;

  void setSeedSignature(http::Request& req);
  void setStreamingAuthHeader(http::Request& req);
  const std::string& seedSignature() const { return seedSignature_; }

 private:
  friend http::Request& StreamingSignV4(http::Request&, std::string_view, std::string_view, std::string_view,
                                        std::string_view, int64_t, Time);
  void signChunk(size_t chunkLen);

  std::string accessKeyID_;
  std::string secretAccessKey_;
  std::string sessionToken_;
  std::string region_;
  std::string prevSignature_;
  std::string seedSignature_;
  int64_t contentLen_;
  std::shared_ptr<vorerero::io::Reader> baseReadCloser_;
  int64_t bytesRead_ = 0;
  std::string buf_;
  size_t bufPos_ = 0;
  std::unique_ptr<std::array<char, kStreamChunkSize>> chunkBuf_;
  size_t chunkBufLen_ = 0;
  bool done_ = false;
  Time reqTime_;
  int64_t chunkNum_ = 1;
  int64_t totalChunks_;
  int64_t lastChunkSize_;
};

// Prepares the request and replaces its body with a StreamingReader.
http::Request& StreamingSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                               std::string_view sessionToken, std::string_view region, int64_t dataLen, Time reqTime);

}  // namespace s3client::signer
