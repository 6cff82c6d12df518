/*
 * Turns a request body into a stream of signed chunks, each made of a hex size, a signature, the
 * data and line ends. StreamingSignV4 sets the headers, signs them into a seed signature and puts
 * a StreamingReader in place of the body. Read then pulls from the old body, and each chunk's
 * signature takes in the one before it, so chunks must be signed once and in order. The length
 * functions work out the framed size in advance and must agree with the bytes signChunk writes.
 */
#include <fmt/format.h>

#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "s3client/pkg/signer/signer.h"

namespace s3client::signer {

namespace {

namespace digest = vorerero::digest;
using vorerero::encoding::HexEncode;

constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kStreamingPayloadAlgorithm = "AWS4-HMAC-SHA256-PAYLOAD";

// Must use the same hex form as signChunk: 255 takes 2 digits, 256 takes 3, and 0 still takes 1.
int64_t hexDigits(int64_t n) { return static_cast<int64_t>(fmt::format("{:x}", n).size()); }

}  // namespace

int64_t getSignedChunkLength(int64_t chunkDataSize) {
  // 17 is the length of ";chunk-signature=", 64 that of the hex signature, and each 2 a CRLF. With
  // no data this is 1 + 17 + 64 + 2 + 0 + 2 = 86.
  return hexDigits(chunkDataSize) + 17 + 64 + 2 + chunkDataSize + 2;
}

int64_t getStreamLength(int64_t dataLen, int64_t chunkSize) {
  // A body of no data is still the final empty chunk; declaring 0 would
  // send those bytes with no declared length.
  if (dataLen <= 0) return getSignedChunkLength(0);
  // For 10 bytes in chunks of 4, two full chunks of 90, one of 88 for the last 2 bytes and the
  // empty one of 86 give 354.
  int64_t n = (dataLen / chunkSize) * getSignedChunkLength(chunkSize);
  if (int64_t rem = dataLen % chunkSize; rem != 0) n += getSignedChunkLength(rem);
  return n + getSignedChunkLength(0);
}

std::string buildChunkStringToSign(Time t, std::string_view region, std::string_view previousSignature,
                                   std::string_view chunkData) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", kStreamingPayloadAlgorithm, formatAmzDate(t), getScope(region, t, "s3"),
                     previousSignature, kEmptySHA256, HexEncode(digest::SHA256(chunkData)));
}

std::string buildChunkSignature(std::string_view chunkData, Time t, std::string_view region,
                                std::string_view previousSignature, std::string_view secretAccessKey) {
  return getSignature(getSigningKey(secretAccessKey, region, t, "s3"),
                      buildChunkStringToSign(t, region, previousSignature, chunkData));
}

// If the chunk size were 4, a length of 10 would give totalChunks_ 13 / 4 + 1 = 4, the empty chunk
// included, and lastChunkSize_ 2. An exact multiple gives lastChunkSize_ 0, which no data chunk
// matches; there the full-buffer test in Read ends each chunk.
StreamingReader::StreamingReader(std::string accessKeyID, std::string secretAccessKey, std::string sessionToken,
                                 std::string region, int64_t contentLen, std::shared_ptr<vorerero::io::Reader> body,
                                 Time reqTime)
    : accessKeyID_(std::move(accessKeyID)),
      secretAccessKey_(std::move(secretAccessKey)),
      sessionToken_(std::move(sessionToken)),
      region_(std::move(region)),
      contentLen_(contentLen),
      baseReadCloser_(std::move(body)),
      chunkBuf_(std::make_unique<std::array<char, kStreamChunkSize>>()),
      reqTime_(reqTime),
      totalChunks_((contentLen + kStreamChunkSize - 1) / kStreamChunkSize + 1),
      lastChunkSize_(contentLen % kStreamChunkSize) {}

// Covers the headers as they stand now, so they must be set before this call. The skipped set has
// to be the one setStreamingAuthHeader uses, or SignedHeaders would not describe what was signed.
void StreamingReader::setSeedSignature(http::Request& req) {
  std::string canonical = getCanonicalRequest(req, streamingSkippedHeaders(), getHashedPayload(req));
  std::string stringToSign = getStringToSignV4(reqTime_, region_, canonical, "s3");
  seedSignature_ = getSignature(getSigningKey(secretAccessKey_, region_, reqTime_, "s3"), stringToSign);
}

void StreamingReader::setStreamingAuthHeader(http::Request& req) {
  http::HeaderSet(req.Headers, "Authorization",
                  fmt::format("{} Credential={},SignedHeaders={},Signature={}", kSignV4Algorithm,
                              GetCredential(accessKeyID_, region_, reqTime_, "s3"),
                              getSignedHeaders(req, streamingSkippedHeaders()), seedSignature_));
}

void StreamingReader::signChunk(size_t chunkLen) {
  std::string_view data(chunkBuf_->data(), chunkLen);
  prevSignature_ = buildChunkSignature(data, reqTime_, region_, prevSignature_, secretAccessKey_);
  // Unread bytes stay in front of the new chunk; the buffer is emptied only once all of it has
  // been handed out.
  if (bufPos_ == buf_.size()) {
    buf_.clear();
    bufPos_ = 0;
  }
  buf_ += fmt::format("{:x};chunk-signature={}\r\n", chunkLen, prevSignature_);
  buf_.append(data);
  buf_ += "\r\n";
  chunkBufLen_ = 0;
  ++chunkNum_;
}

vorerero::Result<size_t> StreamingReader::Read(std::span<char> p) {
  // At most one chunk is signed per call, so a large p may be filled only in part.
  if (!done_ && buf_.size() - bufPos_ < p.size()) {
    chunkBufLen_ = 0;
    while (true) {
      std::span<char> free(chunkBuf_->data() + chunkBufLen_, kStreamChunkSize - chunkBufLen_);
      auto n = baseReadCloser_->Read(free);
      if (!n) return vorerero::Unexpected(n.error());
      if (*n > 0) {
        chunkBufLen_ += *n;
        bytesRead_ += static_cast<int64_t>(*n);
        // Lets a short last chunk be signed as soon as its bytes are in, without first seeing the
        // end of the body.
        const bool lastDataChunk =
            chunkNum_ == totalChunks_ - 1 && static_cast<int64_t>(chunkBufLen_) == lastChunkSize_;
        if (chunkBufLen_ == kStreamChunkSize || lastDataChunk) {
          signChunk(chunkBufLen_);
          break;
        }
        continue;
      }
      // A read of 0 bytes is the end of the body. The length is checked before the empty chunk is
      // signed, so a body of the wrong size does not get its closing chunk.
      done_ = true;
      if (bytesRead_ != contentLen_) {
        return vorerero::Unexpected(
            vorerero::errors::Errorf("http: ContentLength={} with Body length {}", contentLen_, bytesRead_));
      }
      signChunk(0);
      break;
    }
  }
  size_t n = std::min(p.size(), buf_.size() - bufPos_);
  std::copy_n(buf_.data() + bufPos_, n, p.data());
  bufPos_ += n;
  return n;
}

vorerero::Error StreamingReader::Close() {
  if (auto* c = dynamic_cast<vorerero::io::Closer*>(baseReadCloser_.get())) return c->Close();
  return {};
}

http::Request& StreamingSignV4(http::Request& req, std::string_view accessKeyID, std::string_view secretAccessKey,
                               std::string_view sessionToken, std::string_view region, int64_t dataLen, Time reqTime) {
  http::HeaderSet(req.Headers, "X-Amz-Content-Sha256", std::string(kStreamingPayload));
  if (!sessionToken.empty()) http::HeaderSet(req.Headers, "X-Amz-Security-Token", std::string(sessionToken));
  http::HeaderSet(req.Headers, "X-Amz-Date", formatAmzDate(reqTime));
  // The framed size; the plain data size goes into X-Amz-Decoded-Content-Length.
  req.ContentLength = getStreamLength(dataLen, kStreamChunkSize);
  http::HeaderSet(req.Headers, "X-Amz-Decoded-Content-Length", std::to_string(dataLen));
  if (!req.Body) req.Body = std::make_shared<vorerero::io::StringReader>("");
  auto reader =
      std::make_shared<StreamingReader>(std::string(accessKeyID), std::string(secretAccessKey),
                                        std::string(sessionToken), std::string(region), dataLen, req.Body, reqTime);
  // Order matters: the Authorization header needs the seed signature, and the first chunk is
  // chained to it through prevSignature_.
  reader->setSeedSignature(req);
  reader->setStreamingAuthHeader(req);
  reader->prevSignature_ = reader->seedSignature_;
  req.Body = reader;
  return req;
}

}  // namespace s3client::signer
