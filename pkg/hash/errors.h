// The errors of the verifying upload reader.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vorerero::hash {

// The bytes read do not hash to the SHA-256 the client declared. Digests in
// lower-case hex; both empty when the declared digest was not valid hex.
struct SHA256Mismatch {
  std::string ExpectedSHA256;
  std::string CalculatedSHA256;
  std::string Message() const;
};

// The bytes read do not hash to the MD5 the client declared (Content-MD5).
// Digests in lower-case hex; both empty when the declared one was not hex.
struct BadDigest {
  std::string ExpectedMD5;
  std::string CalculatedMD5;
  std::string Message() const;
};

// The bytes read do not have the additional checksum the client declared
// (x-amz-checksum-<algorithm>, as a header or a trailer).
struct ChecksumMismatch {
  std::string Algorithm;  // "CRC32", ...
  std::string Message() const;
};

// "Nesting of Reader detected, not allowed": a Reader over a Reader.
extern const Error ErrNestedReader;

// The source held more bytes than its declared size.
extern const Error ErrTooMuchData;

}  // namespace vorerero::hash
