// What a console metadata entry may hold.
#pragma once

#include <string_view>

namespace vorerero::cmd::webrpc {

// A non-empty HTTP field name (RFC 7230 token).
bool validMetadataKey(std::string_view key);
// No control byte but the horizontal tab; bytes from 0x80 up are allowed.
bool validMetadataValue(std::string_view value);

}  // namespace vorerero::cmd::webrpc
