// The key of one part of an object stored as one DARE stream per part.
#pragma once

#include <array>
#include <cstdint>

#include "cmd/crypto/dare.h"

namespace vorerero::crypto {

// HMAC-SHA256 keyed with the object's key over the part number written as
// 4 bytes little-endian (part 1 is 01 00 00 00).
dare::Key DerivePartKey(const std::array<uint8_t, 32>& objectKey, uint32_t partNumber);

}  // namespace vorerero::crypto
