// Where a plaintext range of an object stored as DARE streams (one per
// part, one after another) lies in the stored bytes. Reads start and end on
// whole packages: decryption authenticates each package as a unit.
#pragma once

#include <cstdint>
#include <span>

namespace vorerero::crypto {

struct DareRange {
  int64_t EncOff = 0;      // first stored byte to read
  int64_t EncLength = 0;   // stored bytes to read
  int64_t SkipLen = 0;     // decrypted bytes to discard before the range
  uint32_t SeqNumber = 0;  // sequence number of the first package read
  int64_t PartStart = 0;   // index of the first stream read
};

// The stored bytes that hold plaintext [offset, offset + length) of the
// streams whose plaintext sizes are plainSizes. A zero length gives all
// zero. REQUIRES: offset >= 0, length >= 0, offset + length <= the sum of
// plainSizes.
DareRange MapDareRange(std::span<const int64_t> plainSizes, int64_t offset, int64_t length);

}  // namespace vorerero::crypto
