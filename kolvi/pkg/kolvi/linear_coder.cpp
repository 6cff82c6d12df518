#include "kolvi/pkg/kolvi/linear_coder.h"

#include <cstdlib>

#include "kolvi/pkg/memops/memops.h"

namespace kolvi::detail {

using memops::Memclr;
using memops::Memcpy;
using memops::Memxor;

// Data chunk j lies in the parity at j·a (a >= 0) or (k-1-j)·|a| (a < 0).
// Chunk 0 is copied first so that every parity byte is written before any
// XOR reaches it; old buffer contents never leak into the result.
void LinearCoder::encode(ChunkList chunks) const {
  const std::span<char> p = chunks[index];
  const std::int64_t c = size;
  if (angle >= 0) {
    Memcpy(p, 0, chunks[0], 0, c);
    Memclr(p, c, diff);
    for (std::int64_t j = 1; j < count; ++j) Memxor(p, j * angle, chunks[j], 0, c);
  } else {
    Memclr(p, 0, diff);
    Memcpy(p, diff, chunks[0], 0, c);
    for (std::int64_t j = 1; j < count; ++j) Memxor(p, diff + j * angle, chunks[j], 0, c);
  }
}

// The parity window at chunk t's offset holds chunk t XOR every other chunk j
// shifted by (t-j)·a; copy the window, then XOR the overlapping part of each
// other chunk back out.
void LinearCoder::decode(ChunkList chunks, std::int64_t t) const {
  const std::span<char> target = chunks[t];
  const std::int64_t c = size;
  const std::int64_t offset = angle >= 0 ? t * angle : diff + t * angle;
  Memcpy(target, 0, chunks[index], offset, c);
  for (std::int64_t j = 0; j < count; ++j) {
    if (j == t) continue;
    const std::int64_t e = std::llabs(t - j) * std::llabs(angle);
    if (e >= c) continue;  // its terms lie outside the window
    if ((t - j) * angle >= 0) {
      Memxor(target, 0, chunks[j], e, c - e);
    } else {
      Memxor(target, e, chunks[j], 0, c - e);
    }
  }
}

}  // namespace kolvi::detail
