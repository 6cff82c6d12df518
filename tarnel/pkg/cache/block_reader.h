// Cutting a shard into hashed blocks, and checking hashed blocks.
//
// A block's hashsum is SHA-256 over its data followed by its sequence number
// (from 0 in every stream) as 8 little-endian bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/base/digest.h"
#include "pkg/base/io.h"

namespace tarnel::cache {

using BlockHash = std::array<char, 32>;

// Thread safety: none; one hasher per stream.
class BlockHasher {
 public:
  BlockHash Sum(std::string_view data, uint64_t seq);

 private:
  vorerero::digest::Hasher h_{vorerero::digest::Algorithm::kSHA256};
};

// Reads a shard stream block by block for the WriteData exchange.
class BlockReader {
 public:
  explicit BlockReader(vorerero::io::Reader& shard) : shard_(shard) {}

  struct Block {
    size_t n = 0;       // bytes placed in the target
    bool last = false;  // the stream has ended: no block follows
  };

  // Fills block from the stream (short only at its end) and writes its
  // hashsum; the sequence number counts every call, empty blocks included.
  // So a shard of L bytes in blocks of B travels as L / B full blocks and
  // one last block of L % B bytes, empty when B divides L.
  vorerero::Result<Block> ReadWithHash(std::span<char> block, BlockHash& hash);

 private:
  vorerero::io::Reader& shard_;
  BlockHasher hasher_;
  uint64_t seq_ = 0;
};

}  // namespace tarnel::cache
