// Size arithmetic of DARE streams: the plaintext is cut into packages of
// 65536 bytes, each stored with 32 bytes of header and tag (65568 bytes);
// a last, shorter package keeps the same 32-byte overhead.
#pragma once

#include <cstdint>

#include "pkg/base/error.h"

namespace vorerero::crypto {

inline constexpr int64_t kDAREPayloadSize = 65536;
inline constexpr int64_t kDAREOverhead = 32;
inline constexpr int64_t kDAREPackageSize = kDAREPayloadSize + kDAREOverhead;
// A stream numbers its packages with 32 bits.
inline constexpr int64_t kDAREMaxPackages = int64_t{1} << 32;
inline constexpr int64_t kDAREMaxDecryptedSize = kDAREMaxPackages * kDAREPayloadSize;
inline constexpr int64_t kDAREMaxEncryptedSize = kDAREMaxPackages * kDAREPackageSize;

extern const vorerero::Error ErrDARESizeInvalid;   // "sio: size is not valid"
extern const vorerero::Error ErrDARESizeTooLarge;  // "sio: size is too large for DARE"

// The stored size of a DARE stream of `size` plaintext bytes. A size beyond
// the largest stream (which no stored object has) gives INT64_MAX rather
// than an overflow; a negative one gives 0.
int64_t DAREEncryptedSize(int64_t size);

// The plaintext size of a DARE stream of `encSize` stored bytes; fails for a
// size that no DARE stream has (a last package of 32 bytes or fewer, a
// negative size) or one beyond the largest stream.
Result<int64_t> DAREDecryptedSize(int64_t encSize);

}  // namespace vorerero::crypto
