/*
 * Supplies the name test behind RemoveSensitiveHeaders; the SSE-C algorithm and key-MD5 headers do
 * not match, so they survive that removal.
 */
#include "cmd/crypto/metadata.h"

#include <algorithm>
#include <string_view>

#include "pkg/base/ascii.h"

namespace vorerero::crypto {

bool IsSensitiveHeader(std::string_view name) {
  return ascii::EqualFold(name, "X-Amz-Server-Side-Encryption-Customer-Key") ||
         ascii::EqualFold(name, "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key");
}

}  // namespace vorerero::crypto
