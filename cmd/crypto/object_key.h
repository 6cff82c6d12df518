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

  // The ETag sealed with this key, as stored for an encrypted object.
  // Not built yet: fails with ErrEncryptionNotImplemented.
  Result<std::string> SealETag(std::string_view etag) const;

  bool IsZero() const;
};

}  // namespace vorerero::crypto
