#include "kolvi/pkg/kolvi/coder.h"

namespace kolvi {

vorerero::Error Coder::Encode(ChunkList chunks) const {
  // The kernels check nothing, so every size is checked before the first pass.
  if (std::ssize(chunks) != k_ + m_) return ErrInvalidChunks;
  for (std::int64_t i = 0; i < k_ + m_; ++i) {
    if (!chunkFits(chunks, i)) return ErrInvalidChunks;
  }
  for (const detail::SingleCoder& coder : singleCoders_) detail::encode(coder, chunks);
  return {};
}

}  // namespace kolvi
