/*
 * Byte-by-byte checks that SetObjectMetadata runs on each console entry before it looks up the
 * bucket.
 */
#include "cmd/webrpc/metadata_rules.h"

namespace vorerero::cmd::webrpc {

bool validMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char ch : key) {
    auto u = static_cast<unsigned char>(ch);
    bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_|~`").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

bool validMetadataValue(std::string_view value) {
  for (char ch : value) {
    // Held in a signed char, the byte 0xC3 would be negative, fall below 0x20 and be refused.
    auto u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

}  // namespace vorerero::cmd::webrpc
