// Uploads signed in the streaming form of Signature Version 4: the body is
// "aws-chunked", each chunk signed in a chain that starts at the request's
// own header signature (the seed). The reader strips the framing and
// verifies each chunk as its last byte is read.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "cmd/api_errors.h"
#include "cmd/auth/signature_v4_parser.h"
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

// Owned by one request's handler; not safe for concurrent reads. Data is
// handed out before its chunk is verified: a failed read fails the whole
// upload. Close does not close the request body.
class s3ChunkedReader final : public io::ReadCloser {
 public:
  s3ChunkedReader(std::shared_ptr<io::Reader> body, seedSignature seed);
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() override { return {}; }

 private:
  // The chunk header line: its size and signature.
  Error readS3ChunkHeader();
  Error fill();
  Result<std::string> readChunkLine();
  Error readCRLF();

  std::shared_ptr<io::Reader> body_;
  std::unique_ptr<std::array<char, 4096>> buf_ = std::make_unique<std::array<char, 4096>>();
  size_t begin_ = 0, end_ = 0;
  Error bodyErr_;  // the body's end (empty) or failure, once met
  bool bodyDone_ = false;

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
  std::unique_ptr<io::ReadCloser> reader;
  APIErrorCode code = ErrNone;
};
chunkedReaderResult newSignV4ChunkedReader(const http::Request& r);

// The chunk-size text parsed as hex (at most 16 digits).
Result<uint64_t> parseHexUint(std::string_view v);
// The size and signature texts of a header line.
std::pair<std::string, std::string> parseS3ChunkExtension(std::string_view line);

}  // namespace vorerero::cmd
