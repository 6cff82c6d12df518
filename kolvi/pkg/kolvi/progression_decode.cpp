#include "kolvi/pkg/kolvi/progression_decode.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "kolvi/pkg/memops/memops.h"

namespace kolvi::detail {
namespace {

// Working room of one call, enough for four lost chunks of 14 KiB. On the
// stack, so that no call allocates and no thread of the process carries it.
constexpr std::int64_t kScratchBytes = std::int64_t{64} * 1024;

// A byte polynomial: buf[x] is the coefficient of z^(x+base); every byte
// outside the degrees [lo, hi) is zero.
struct Poly {
  std::span<char> buf;
  std::int64_t base, lo, hi;

  bool holds(std::int64_t from, std::int64_t to) const { return from - base >= 0 && to - base <= std::ssize(buf); }
};

// dst += z^shift · src. False, changing nothing, when it would leave dst.
bool addShifted(Poly& dst, const Poly& src, std::int64_t shift) {
  if (src.lo >= src.hi) return true;
  const std::int64_t lo = src.lo + shift, hi = src.hi + shift;
  if (!dst.holds(lo, hi)) return false;
  memops::Memxor(dst.buf, lo - dst.base, src.buf, src.lo - src.base, hi - lo);
  if (dst.lo >= dst.hi) {
    dst.lo = lo;
    dst.hi = hi;
  } else {
    dst.lo = std::min(dst.lo, lo);
    dst.hi = std::max(dst.hi, hi);
  }
  return true;
}

// f = (f + src) / (z^low · (1 + z^g)), g >= 1, exact, in one pass: the
// quotient from the low end, whose top g bytes come out zero. False when
// src's buffer does not reach over the degrees of f (where it is zero).
bool addAndDivide(Poly& f, const Poly& src, std::int64_t low, std::int64_t g) {
  const std::int64_t lo = std::min(f.lo, src.lo), hi = std::max(f.hi, src.hi);
  if (!f.holds(lo, hi) || !src.holds(lo, hi)) return false;
  const std::int64_t head = std::min(g, hi - lo);
  memops::Memxor(f.buf, lo - f.base, src.buf, lo - src.base, head);
  if (hi - lo > g) {
    memops::MemxorLaggedFrom(f.buf, lo + g - f.base, hi - f.base, g, src.buf, lo + g - src.base);
  }
  f.base -= low;
  f.lo = lo - low;
  f.hi = std::max(f.lo, hi - low - g);
  return true;
}

}  // namespace

bool prefersProgression(std::span<const std::int64_t> lostData, std::span<const std::int64_t> parityAngle) {
  const std::int64_t step = lostData[1] - lostData[0];
  for (std::size_t r = 2; r < lostData.size(); ++r) {
    if (lostData[r] - lostData[r - 1] != step) return false;
  }
  std::int64_t gap = INT64_MAX;
  for (std::size_t i = 0; i < parityAngle.size(); ++i) {
    for (std::size_t j = i + 1; j < parityAngle.size(); ++j) {
      gap = std::min(gap, std::abs(parityAngle[i] - parityAngle[j]));
    }
  }
  return gap <= (kPeelSlackFrom - 1) / step;
}

bool solveProgression(ChunkList chunks, std::int64_t k, std::int64_t c, std::span<const std::int64_t> lostData,
                      std::span<const std::int64_t> parityIndex, std::span<const std::int64_t> parityAngle,
                      std::span<const bool> lost, std::span<ShiftedTerm> terms) {
  const auto n = std::ssize(lostData);
  const std::int64_t t0 = lostData[0], step = lostData[1] - lostData[0];
  std::int64_t widest = 0;
  for (std::int64_t r = 0; r < n; ++r) widest = std::max(widest, std::abs(parityAngle[r]));
  // Every polynomial of the computation lies in the degrees [-spread, c +
  // spread + step·widest), and its base moves by at most spread; the margin
  // holds both.
  const std::int64_t spread = (n - 1) * step * widest;
  const std::int64_t margin = 2 * spread + 2 * step * widest;
  const std::int64_t size = c + 2 * margin;
  if (n * size > kScratchBytes) return false;

  alignas(64) std::array<char, kScratchBytes> scratch;  // every byte used is written first
  std::array<Poly, 12> polys;
  if (n > std::ssize(polys)) return false;
  // Parity r without the surviving chunks, shifted by -t0·a so that its
  // terms are w^r' Y_r'. Only the degrees the lost chunks reach are formed.
  for (std::int64_t r = 0; r < n; ++r) {
    const std::int64_t a = parityAngle[r];
    const std::span<const char> parity = chunks[parityIndex[r]];
    const std::int64_t offset = a < 0 ? (k - 1) * -a : 0;
    Poly& p = polys[r];
    p.buf = std::span(scratch).subspan(r * size, size);
    p.base = -margin;
    p.lo = a < 0 ? (n - 1) * step * a : 0;
    p.hi = a < 0 ? c : c + (n - 1) * step * a;
    std::int64_t count = 0;
    terms[count++] = {parity.data(), std::ssize(parity), p.base + offset + t0 * a};
    for (std::int64_t j = 0; j < k; ++j) {
      if (!lost[j]) terms[count++] = {chunks[j].data(), c, p.base - (j - t0) * a};
    }
    (c < kManySourceFrom ? xorShiftedByTerm : xorShifted)(p.buf, p.lo - p.base, p.hi - p.base, terms.first(count));
    memops::Memclr(p.buf, 0, p.lo - p.base);
    memops::Memclr(p.buf, p.hi - p.base, size - (p.hi - p.base));
  }
  // Divided differences, in place: polys[r] becomes the r-th Newton
  // coefficient.
  for (std::int64_t level = 1; level < n; ++level) {
    for (std::int64_t r = n - 1; r >= level; --r) {
      const std::int64_t a = parityAngle[r], b = parityAngle[r - level];
      if (!addAndDivide(polys[r], polys[r - 1], step * std::min(a, b), step * std::abs(a - b))) return false;
    }
  }
  // From the Newton form to the coefficients of w^r. The last level writes
  // the lost chunks, each as one pass over its c bytes (the buffers are zero
  // outside their degrees).
  for (std::int64_t level = n - 2; level > 0; --level) {
    for (std::int64_t r = level; r < n - 1; ++r) {
      if (!addShifted(polys[r], polys[r + 1], step * parityAngle[level])) return false;
    }
  }
  const std::int64_t last = step * parityAngle[0];
  for (std::int64_t r = 0; r < n; ++r) {
    if (!polys[r].holds(0, c) || (r > 0 && !polys[r].holds(-last, c - last))) return false;
  }
  for (std::int64_t r = 0; r < n - 1; ++r) {
    const std::array<const char*, 2> sources{polys[r].buf.data() - polys[r].base,
                                             polys[r + 1].buf.data() - last - polys[r + 1].base};
    memops::MemxorSources(chunks[t0 + r * step], 0, sources, c);
  }
  memops::Memcpy(chunks[t0 + (n - 1) * step], 0, polys[n - 1].buf, -polys[n - 1].base, c);
  return true;
}

}  // namespace kolvi::detail
