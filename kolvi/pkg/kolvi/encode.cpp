#include "kolvi/pkg/kolvi/coder.h"

#include <numeric>

#include "kolvi/pkg/kolvi/parity_pass.h"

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

// Small chunks are faster one parity at a time: there the one-pass form
// spends its time on the many short stretches at the ends of each parity
// (measured with kolvi_bench: 2 KiB chunks slower, 5 KiB and up faster).
// Both give the same bytes.
void Coder::encodeParities(ChunkList chunks, std::span<const std::int64_t> parities) const {
  constexpr std::int64_t kOnePassFrom = 4096;
  if (chunkSizes_[0] < kOnePassFrom) {
    for (std::int64_t p : parities) detail::encode(singleCoders_[p], chunks);
    return;
  }
  detail::encodeParities(k_, angles_, chunks, parities);
}

}  // namespace kolvi
