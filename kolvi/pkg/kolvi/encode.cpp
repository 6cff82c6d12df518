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
  detail::encodeParities(k_, angles_, chunks, all);
  return {};
}

}  // namespace kolvi
