// The body of an object or part upload as its signature covers it: a
// streaming upload is read through the chunk-verifying reader (with its
// trailer in the trailer forms), a V4-signed one carries the payload hash
// its signature names. An additional checksum (x-amz-checksum-<algorithm>,
// as a header or as the trailer) is computed as the bytes pass and checked
// at their end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/auth/auth_type.h"
#include "cmd/auth/streaming_signature_v4.h"
#include "cmd/errors/api_errors.h"
#include "cmd/request_metadata.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/hash/checksum.h"
#include "pkg/hash/reader.h"
#include "pkg/http/request.h"

namespace vorerero::cmd {

// Remembers the first failure of the reader it wraps: the layers that store
// an upload may wrap what the body said, and the client hears the body's
// own fault.
class failureRecorder final : public io::Reader {
 public:
  explicit failureRecorder(std::shared_ptr<io::Reader> src) : src_(std::move(src)) {}
  Result<size_t> Read(std::span<char> buf) override;
  const Error& Failure() const { return failure_; }

 private:
  std::shared_ptr<io::Reader> src_;
  Error failure_;
};

struct uploadBody {
  // What the verifying reader reads; never null when code is ErrNone.
  std::shared_ptr<failureRecorder> reader;
  // The SHA-256 the body must have, in hex; empty for none.
  std::string sha256Hex;
  // The additional checksum asked for, and its raw declared value once the
  // body is read (from the header, or from the trailer).
  std::optional<hash::ChecksumAlgorithm> checksum;
  std::function<Result<std::string>()> declaredChecksum;
  // Why the body cannot be read (the seed's signature, a checksum header).
  APIErrorCode code = ErrNone;
};
uploadBody openUploadBody(http::Request& r, AuthType authType);

// Whether h holds an x-amz-checksum-<algorithm> value (not the algorithm,
// type or mode headers of the same prefix).
bool hasChecksumValueHeader(const http::Header& h);

// The checksum a CreateMultipartUpload asks for (x-amz-checksum-algorithm,
// x-amz-checksum-type): a known algorithm, and the composite type, the only
// one computed for a multipart object (FULL_OBJECT is NotImplemented).
APIErrorCode checkMultipartChecksum(const http::Request& r);

// The verifying reader over the body: size, Content-MD5 (hex), the payload
// hash and the additional checksum.
Result<std::unique_ptr<hash::Reader>> newVerifyingReader(const uploadBody& body, int64_t size, std::string_view md5Hex);

// The reply of an upload whose store failed with err: the body's own fault
// when reading it failed (framing, trailer, checksum), else err's.
APIError uploadFailure(const uploadBody& body, const Error& err);

// The size of the upload's payload: the Content-Length, or for an
// aws-chunked upload its "X-Amz-Decoded-Content-Length" (-1 when either is
// absent). A decoded length that is no number, or negative, is refused: it
// would leave the body unbounded.
struct uploadLength {
  int64_t size = -1;
  APIErrorCode code = ErrNone;
};
uploadLength uploadSize(const http::Request& r);

// The stored Content-Encoding of an aws-chunked upload: the framing is no
// coding of the object, and no header is left when nothing else remains.
void dropChunkedCoding(const http::Request& r, Metadata& m);

}  // namespace vorerero::cmd
