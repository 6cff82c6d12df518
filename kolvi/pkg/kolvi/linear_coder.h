// The coder of one parity chunk that walks each data chunk in one pass.
// Used for chunks of up to 16 KiB, and for parities whose shift span (diff)
// is not below the chunk size.
#pragma once

#include <cstdint>

#include "kolvi/pkg/kolvi/chunks.h"

namespace kolvi::detail {

struct LinearCoder {
  std::int64_t count;  // k
  std::int64_t index;  // chunk index of the parity, k+i
  std::int64_t angle;
  std::int64_t size;  // c
  std::int64_t diff;  // (k-1)·|angle|

  // Writes every byte of parity chunk `index` from data chunks 0..count-1.
  // REQUIRES: chunk sizes checked by the caller.
  void encode(ChunkList chunks) const;
  // Rebuilds data chunk t from the parity and the other data chunks.
  // REQUIRES: chunk sizes checked; every data chunk but t complete.
  void decode(ChunkList chunks, std::int64_t t) const;

  friend bool operator==(const LinearCoder&, const LinearCoder&) = default;
};

}  // namespace kolvi::detail
