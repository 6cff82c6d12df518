// ObjectKey: the 32-byte key of one encrypted object.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::crypto {

struct ObjectKey {
  std::array<uint8_t, 32> bytes{};

  // The ETag sealed with this key, as stored for an encrypted object: a
  // DARE 2.0 stream under HMAC-SHA256(key, "SSE-etag"); an empty ETag stays
  // empty. Fails only when the cipher cannot be set up.
  Result<std::string> SealETag(std::string_view etag) const;

  bool IsZero() const;
};

}  // namespace vorerero::crypto
