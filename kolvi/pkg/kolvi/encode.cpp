#include <numeric>

#include "kolvi/pkg/kolvi/coder.h"
#include "kolvi/pkg/kolvi/parity_pass.h"
#include "kolvi/pkg/kolvi/shifted_xor.h"

namespace kolvi {

vorerero::Error Coder::Encode(ChunkList chunks) const {
  // The kernels check nothing, so every size is checked before the first pass.
  if (std::ssize(chunks) != k_ + m_) return ErrInvalidChunks;
  for (std::int64_t i = 0; i < k_ + m_; ++i) {
    if (!chunkFits(chunks, i)) return ErrInvalidChunks;
  }
  std::vector<std::int64_t> all(m_);
  std::iota(all.begin(), all.end(), 0);
  encodeParities(chunks, all);
  return {};
}

// Both forms give the same bytes; which is faster depends on the chunk size
// (see kManySourceFrom).
void Coder::encodeParities(ChunkList chunks, std::span<const std::int64_t> parities) const {
  if (chunkSizes_[0] < detail::kManySourceFrom) {
    for (std::int64_t p : parities) detail::encode(singleCoders_[p], chunks);
    return;
  }
  detail::encodeParities(k_, angles_, chunks, parities);
}

}  // namespace kolvi
