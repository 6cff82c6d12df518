/*
 * Defines the package's two fixed errors and builds the messages of its typed errors from their
 * fields.
 */
#include "pkg/hash/errors.h"

namespace vorerero::hash {

const Error ErrNestedReader = errors::New("Nesting of Reader detected, not allowed");
const Error ErrTooMuchData = errors::New("Stream holds more data than its declared size");

std::string SHA256Mismatch::Message() const {
  return "Bad sha256: Expected " + ExpectedSHA256 + " is not valid with what we calculated " + CalculatedSHA256;
}

std::string BadDigest::Message() const {
  return "Bad digest: Expected " + ExpectedMD5 + " is not valid with what we calculated " + CalculatedMD5;
}

// Names only the algorithm, while the two messages above quote both the expected and the
// calculated value.
std::string ChecksumMismatch::Message() const {
  return "The " + Algorithm + " you specified did not match the calculated checksum.";
}

}  // namespace vorerero::hash
