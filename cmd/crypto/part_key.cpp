/*
 * Derives a separate key for each part from the object's key, so the same key and number give the
 * same part key again.
 */
#include "cmd/crypto/part_key.h"

#include <cstring>
#include <string>
#include <string_view>

#include "pkg/base/digest.h"

namespace vorerero::crypto {

dare::Key DerivePartKey(const std::array<uint8_t, 32>& objectKey, uint32_t partNumber) {
  // Shifting fixes the byte order whatever the host: part 258 (0x0102) becomes 02 01 00 00.
  const char number[4] = {static_cast<char>(partNumber & 0xff), static_cast<char>((partNumber >> 8) & 0xff),
                          static_cast<char>((partNumber >> 16) & 0xff), static_cast<char>(partNumber >> 24)};
  std::string mac = digest::HmacSum(digest::Algorithm::kSHA256,
                                    std::string_view(reinterpret_cast<const char*>(objectKey.data()), objectKey.size()),
                                    std::string_view(number, sizeof number));
  dare::Key key{};
  std::memcpy(key.data(), mac.data(), key.size());
  return key;
}

}  // namespace vorerero::crypto
