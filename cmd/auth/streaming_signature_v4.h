// Uploads in the "aws-chunked" forms: the streaming form of Signature
// Version 4, each chunk signed in a chain that starts at the request's own
// header signature (the seed), and the trailer forms, whose final chunk is
// followed by trailing headers (a checksum) that are signed at the end of
// the chain or not at all. The reader strips the framing, verifies each
// chunk as its last byte is read and the trailer once it is in, and refuses
// anything after it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/auth/signature_v4_parser.h"
#include "cmd/errors/api_errors.h"
#include "pkg/auth/credentials.h"
#include "pkg/base/digest.h"
#include "pkg/base/io.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

enum chunkState : int {
  readChunkHeader = 0,
  readChunkTrailer = 1,
  readChunk = 2,
  verifyChunk = 3,
  eofChunk = 4,
};
std::string String(chunkState s);

struct seedSignature {
  auth::Credentials cred;
  std::string signature;
  std::string region;
  timePoint date;
  APIErrorCode code = ErrNone;
};
seedSignature calculateSeedSignature(const http::Request& r);

std::string getChunkSignature(const auth::Credentials& cred, std::string_view seedSignature, std::string_view region,
                              timePoint date, std::string_view hashedChunk);
// The signature of the trailing headers ("name:value\n" each, in the order
// sent), chained to the final chunk's signature.
std::string getTrailerSignature(const auth::Credentials& cred, std::string_view previousSignature,
                                std::string_view region, timePoint date, std::string_view canonicalTrailer);

// At most this many trailing header lines (the signature included): S3
// carries one checksum, and a flood of fields is refused early.
inline constexpr size_t maxTrailerLines = 4;

// Owned by one request's handler; not safe for concurrent reads. Data is
// handed out before its chunk is verified: a failed read fails the whole
// upload, and so does every read after it. Close does not close the
// request body.
class s3ChunkedReader final : public io::ReadCloser {
 public:
  // seed: the chain of the signed forms, none for unsigned chunks.
  // trailer: the lower-case name of the one trailing header announced in
  // x-amz-trailer, empty when the form has no trailer.
  s3ChunkedReader(std::shared_ptr<io::Reader> body, std::optional<seedSignature> seed, std::string trailer);
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override { return {}; }

  // The trailing headers by lower-case name, once the reader met its end.
  const std::map<std::string, std::string>& Trailers() const { return trailers_; }
  // The error that failed the reader, if any.
  const Error& Failure() const { return err_; }

 private:
  // The chunk header line: its size and signature.
  Error readS3ChunkHeader();
  // After the final chunk: the trailing headers up to the empty line, and
  // their signature in the signed form.
  Error readTrailers();
  // Nothing may follow the end of the encoding.
  Error expectEnd();
  Error fill();
  Result<std::string> readChunkLine();
  Error readCRLF();
  Error step(std::span<char> buf, size_t& delivered);

  std::shared_ptr<io::Reader> body_;
  std::unique_ptr<std::array<char, 4096>> buf_ = std::make_unique<std::array<char, 4096>>();
  size_t begin_ = 0, end_ = 0;
  Error bodyErr_;  // the body's end (empty) or failure, once met
  bool bodyDone_ = false;

  bool signed_ = false;
  std::string trailer_;
  std::map<std::string, std::string> trailers_;
  auth::Credentials cred_;
  std::string seedSignature_;
  timePoint seedDate_;
  std::string region_;
  chunkState state_ = readChunkHeader;
  bool lastChunk_ = false;
  std::string chunkSignature_;
  digest::Hasher chunkSHA256Writer_{digest::Algorithm::kSHA256};
  uint64_t n_ = 0;
  Error err_;
};

// The seed is checked first; its code comes back with no reader.
struct chunkedReaderResult {
  std::unique_ptr<s3ChunkedReader> reader;
  APIErrorCode code = ErrNone;
};
// The signed forms (STREAMING-AWS4-HMAC-SHA256-PAYLOAD and its -TRAILER
// form); trailer as for the reader.
chunkedReaderResult newSignV4ChunkedReader(const http::Request& r, std::string trailer = "");
// STREAMING-UNSIGNED-PAYLOAD-TRAILER: the request's header signature (already
// checked) covers no byte of the body.
std::unique_ptr<s3ChunkedReader> newUnsignedChunkedReader(const http::Request& r, std::string trailer);

// The chunk-size text parsed as hex (at most 16 digits).
Result<uint64_t> parseHexUint(std::string_view v);
// The size and signature texts of a header line.
std::pair<std::string, std::string> parseS3ChunkExtension(std::string_view line);

}  // namespace vorerero::cmd
