// The coder of one parity chunk that walks the data chunks block by block, so
// that one block of the parity stays in cache while the block of every data
// chunk is XORed into it. Used for chunks above 16 KiB whose shift span
// (diff) is below the chunk size.
#pragma once

#include <cstdint>

#include "kolvi/pkg/kolvi/chunks.h"

namespace kolvi::detail {

struct BlockCoder {
  std::int64_t count;  // k
  std::int64_t index;  // chunk index of the parity, k+i
  std::int64_t angle;
  std::int64_t size;      // bytes of each data chunk walked in whole blocks
  std::int64_t diff;      // (k-1)·|angle|, below c
  std::int64_t block;     // max(diff, 4096)
  std::int64_t overflow;  // the last block: block + c mod block bytes

  // As LinearCoder::encode, with the same bytes.
  void encode(ChunkList chunks) const;
  // As LinearCoder::decode, with the same bytes.
  void decode(ChunkList chunks, std::int64_t t) const;

  friend bool operator==(const BlockCoder&, const BlockCoder&) = default;
};

}  // namespace kolvi::detail
