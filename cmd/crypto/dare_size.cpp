/*
 * Converts between plaintext and stored sizes by counting whole packages and adding or removing
 * the overhead of a shorter last one.
 */
#include "cmd/crypto/dare_size.h"

#include <limits>

namespace vorerero::crypto {

const vorerero::Error ErrDARESizeInvalid = errors::New("sio: size is not valid");
const vorerero::Error ErrDARESizeTooLarge = errors::New("sio: size is too large for DARE");

int64_t DAREEncryptedSize(int64_t size) {
  if (size <= 0) return 0;
  // Checked before the multiplication, which could overflow for larger sizes.
  if (size > kDAREMaxDecryptedSize) return std::numeric_limits<int64_t>::max();
  int64_t encSize = (size / kDAREPayloadSize) * kDAREPackageSize;
  if (int64_t rest = size % kDAREPayloadSize; rest > 0) encSize += rest + kDAREOverhead;
  return encSize;
}

Result<int64_t> DAREDecryptedSize(int64_t encSize) {
  if (encSize < 0) return Unexpected(ErrDARESizeInvalid);
  if (encSize > kDAREMaxEncryptedSize) return Unexpected(ErrDARESizeTooLarge);
  int64_t size = (encSize / kDAREPackageSize) * kDAREPayloadSize;
  if (int64_t rest = encSize % kDAREPackageSize; rest > 0) {
    // 65601 stored bytes leave 33, which is 1 plaintext byte; a remainder of 32 would hold none.
    if (rest <= kDAREOverhead) return Unexpected(ErrDARESizeInvalid);
    size += rest - kDAREOverhead;
  }
  return size;
}

}  // namespace vorerero::crypto
