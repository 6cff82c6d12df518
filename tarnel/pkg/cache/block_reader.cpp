/*
 * Fills blocks from a stream that may deliver them in pieces, and hashes each with its sequence
 * number.
 */
#include "tarnel/pkg/cache/block_reader.h"

#include <algorithm>

namespace tarnel::cache {

BlockHash BlockHasher::Sum(std::string_view data, uint64_t seq) {
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(seq >> (8 * i));
  h_.Reset();
  h_.Update(data);
  h_.Update(std::string_view(le, sizeof le));
  const std::string sum = h_.Sum();
  BlockHash out;
  std::copy_n(sum.data(), out.size(), out.data());
  return out;
}

vorerero::Result<BlockReader::Block> BlockReader::ReadWithHash(std::span<char> block, BlockHash& hash) {
  Block b;
  // block must not be empty, or last would never be set. A stream ending exactly at a block's end
  // is noticed only by the next call.
  while (b.n < block.size()) {
    auto got = shard_.Read(block.subspan(b.n));
    if (!got) return vorerero::Unexpected(got.error());
    if (*got == 0) {
      b.last = true;
      break;
    }
    b.n += *got;
  }
  hash = hasher_.Sum(std::string_view(block.data(), b.n), seq_++);
  return b;
}

}  // namespace tarnel::cache
