#include "kolvi/pkg/kolvi/block_coder.h"

#include <cstdlib>

#include "kolvi/pkg/memops/memops.h"

namespace kolvi::detail {

using memops::Memclr;
using memops::Memcpy;
using memops::Memxor;

// In each block chunk 0 is copied before the others are XORed in; since
// block >= diff, every XOR lands on parity bytes the copies (or the zeroing)
// have already written and that no later copy overwrites.
void BlockCoder::encode(ChunkList chunks) const {
  const std::span<char> p = chunks[index];
  const std::span<char> d0 = chunks[0];
  const std::int64_t c = size + overflow;
  if (angle >= 0) {
    Memcpy(p, 0, d0, 0, diff);
    for (std::int64_t b = 0; b < size; b += block) {
      Memcpy(p, b + diff, d0, b + diff, block);
      for (std::int64_t j = 1; j < count; ++j) Memxor(p, b + j * angle, chunks[j], b, block);
    }
    Memcpy(p, size + diff, d0, size + diff, c - size - diff);
    Memclr(p, c, diff);
    for (std::int64_t j = 1; j < count; ++j) Memxor(p, size + j * angle, chunks[j], size, overflow);
  } else {
    Memclr(p, 0, diff);
    for (std::int64_t b = 0; b < size; b += block) {
      Memcpy(p, diff + b, d0, b, block);
      for (std::int64_t j = 1; j < count; ++j) Memxor(p, b + diff + j * angle, chunks[j], b, block);
    }
    Memcpy(p, size + diff, d0, size, overflow);
    for (std::int64_t j = 1; j < count; ++j) Memxor(p, size + diff + j * angle, chunks[j], size, overflow);
  }
}

// A term of chunk j is source-shifted ((t-j)·a > 0: target byte x takes
// chunk j's byte x+e) or target-shifted ((t-j)·a < 0: target byte x+e takes
// byte x); with angle 0 both are the same. Each target block is copied from
// the window before its terms are XORed out.
void BlockCoder::decode(ChunkList chunks, std::int64_t t) const {
  const std::span<char> target = chunks[t];
  const std::span<char> p = chunks[index];
  const std::int64_t c = size + overflow;
  const std::int64_t offset = angle >= 0 ? t * angle : diff + t * angle;
  const std::int64_t absAngle = std::llabs(angle);

  Memcpy(target, 0, p, offset, diff);
  for (std::int64_t b = 0; b < size; b += block) {
    Memcpy(target, b + diff, p, offset + b + diff, block);
    for (std::int64_t j = 0; j < count; ++j) {
      if (j == t) continue;
      const std::int64_t e = std::llabs(t - j) * absAngle;
      if ((t - j) * angle >= 0) {
        Memxor(target, b, chunks[j], b + e, block);
      } else {
        Memxor(target, b + e, chunks[j], b, block);
      }
    }
  }
  Memcpy(target, size + diff, p, offset + size + diff, c - size - diff);
  for (std::int64_t j = 0; j < count; ++j) {
    if (j == t) continue;
    const std::int64_t e = std::llabs(t - j) * absAngle;
    if ((t - j) * angle >= 0) {
      Memxor(target, size, chunks[j], size + e, c - size - e);
    } else {
      Memxor(target, size + e, chunks[j], size, c - size - e);
    }
  }
}

}  // namespace kolvi::detail
