#include "cmd/crypto/object_key.h"

#include <algorithm>

#include "cmd/crypto/error.h"

namespace vorerero::crypto {

Result<std::string> ObjectKey::SealETag(std::string_view /*etag*/) const {
  // Sealing is DARE encryption under a key derived from this one; it arrives
  // with the encryption support. Until then no ETag is stored unsealed.
  return Unexpected(ErrEncryptionNotImplemented);
}

bool ObjectKey::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace vorerero::crypto
