#include <vector>

#include "kolvi/internal/pkg/util/list.h"
#include "kolvi/pkg/kolvi/coder.h"

namespace kolvi {

vorerero::Error Coder::Reconstruct(ChunkList chunks, std::span<const std::int64_t> missing) const {
  if (std::ssize(chunks) != k_ + m_) return ErrInvalidChunks;
  // Strictly ascending and in range: the split below and the per-parity
  // re-encoding rely on it, and a repeated index would rebuild twice.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (missing[i] < 0 || missing[i] >= k_ + m_ || (i > 0 && missing[i] <= missing[i - 1])) {
      return ErrInvalidChunks;
    }
  }
  const auto [lostData, missingParity] = util::Split(missing, k_);

  for (std::int64_t i = 0; i < k_; ++i) {
    if (!chunkFits(chunks, i)) return ErrInvalidChunks;
  }
  // Named parities are rewritten and present ones may be read: both must be
  // exactly of their size, or a pass would leave its buffer.
  for (std::int64_t i = k_; i < k_ + m_; ++i) {
    const bool named = util::Find(missingParity, i) != std::ssize(missingParity);
    if ((named || !chunks[i].empty()) && !chunkFits(chunks, i)) return ErrInvalidChunks;
  }

  if (lostData.size() == 1) {
    std::int64_t parity = 0;
    while (parity < m_ &&
           (chunks[k_ + parity].empty() || util::Find(missingParity, k_ + parity) != std::ssize(missingParity))) {
      ++parity;
    }
    if (parity == m_) return ErrTooFewParity;
    detail::decode(singleCoders_[parity], chunks, lostData[0]);
  } else if (lostData.size() >= 2) {
    if (vorerero::Error err = multiDecode_(k_, m_, angles_, chunks, lostData, missingParity)) return err;
  }

  if (!missingParity.empty()) {
    std::vector<std::int64_t> parities;
    for (std::int64_t p : missingParity) parities.push_back(p - k_);
    encodeParities(chunks, parities);
  }
  return {};
}

}  // namespace kolvi
