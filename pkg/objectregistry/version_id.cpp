/*
 * Converts a modification time to a text id and back; both directions must keep the same byte
 * order and base64 settings.
 */
#include "pkg/objectregistry/version_id.h"

#include "pkg/base/encoding.h"
#include "pkg/objectregistry/errors.h"

namespace vorerero::objectregistry {

Result<std::string> generateObjectVersionID(const ObjectInfo& o) {
  const auto v = static_cast<uint64_t>(o.ModTime);
  std::string bytes(8, '\0');
  // Lowest byte first: 258 gives 02 01, then six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return encoding::Base64Encode(bytes, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw);
}

Result<int64_t> decodeVersionID(std::string_view id) {
  VORERERO_TRY(std::string bytes, encoding::Base64Decode(id, encoding::Base64Alphabet::kURL, encoding::Padding::kRaw));
  if (bytes.size() < 8) return Unexpected(ErrInvalidModTime);
  uint64_t v = 0;
  // Starts at the highest byte; without the uint8_t cast, a byte of 0x80 or more could sign-extend
  // over the bits already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return static_cast<int64_t>(v);
}

}  // namespace vorerero::objectregistry
