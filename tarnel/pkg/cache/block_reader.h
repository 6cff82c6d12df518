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

// The write exchange this build speaks: the announce travels in the head of
// the WriteData stream and the node acknowledges the stored shard.
inline constexpr int32_t kWriteProtocol = 2;

// The smallest block, and the unit a shard's block is rounded up to.
inline constexpr int32_t kMinBlock = 4096;
// The block a writer uses unless told otherwise (a node's default limit).
inline constexpr int32_t kDefaultBlock = 1 << 20;

// Blocks as large as the shard, in whole pages, up to maxBlock. Rounded up
// without adding first: a shard size near the largest int64 must not wrap.
inline int32_t BlockFor(int64_t shardSize, int32_t maxBlock) {
  const int64_t pages = shardSize / kMinBlock + (shardSize % kMinBlock > 0 ? 1 : 0);
  const int64_t bytes = pages > maxBlock / kMinBlock ? maxBlock : pages * kMinBlock;
  return static_cast<int32_t>(bytes < kMinBlock ? kMinBlock : (bytes > maxBlock ? maxBlock : bytes));
}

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
