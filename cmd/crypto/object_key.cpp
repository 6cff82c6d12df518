#include "cmd/crypto/object_key.h"

#include <algorithm>

namespace vorerero::crypto {

// SealETag lives with the sealing of object keys (sse.cpp).

bool ObjectKey::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace vorerero::crypto
