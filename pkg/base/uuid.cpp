/*
 * Makes UUIDs from random bytes, raw bytes or text, where text is reduced to its hex digits and
 * then takes the raw-byte path, and prints them with dashes.
 */
#include "pkg/base/uuid.h"

#include <cstring>

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero {

namespace {
const Error ErrInvalidUUID = errors::New("invalid UUID");
}

UUID UUID::NewRandom() {
  std::array<uint8_t, 16> b;
  random::Fill(std::span<char>(reinterpret_cast<char*>(b.data()), b.size()));
  // The low four bits stay random: 0xa7 becomes 0x47, so the third group of the text starts with
  // 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

Result<UUID> UUID::FromBytes(std::string_view bytes) {
  if (bytes.size() != 16) return Unexpected(errors::Errorf("{}: length {}", ErrInvalidUUID, bytes.size()));
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), bytes.data(), 16);
  return UUID(b);
}

Result<UUID> UUID::Parse(std::string_view text) {
  // The length is tested first, so the four fixed positions exist when they are read.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return Unexpected(errors::Errorf("{}: {:?}", ErrInvalidUUID, std::string(text)));
  }
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex.push_back(text[i]);
  }
  // Without its four dashes the text has 32 characters, which decode to the 16 bytes FromBytes
  // wants.
  auto raw = encoding::HexDecode(hex);
  if (!raw) return Unexpected(errors::Errorf("{}: {:?}", ErrInvalidUUID, std::string(text)));
  return FromBytes(*raw);
}

std::string UUID::String() const {
  std::string hex = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace vorerero
