// Copy, clear and XOR of byte ranges (XOR from one or many sources): the only
// byte work of the erasure coder. One vector form (AVX-512 with or without
// byte masks, AVX2 or SSE2) is chosen for the whole process before main runs;
// every form gives the same bytes.
//
// REQUIRES (all): offsets and n >= 0, every range ends inside its
// buffer, and source and destination ranges do not overlap. Nothing is
// checked in release builds: callers validate their sizes first.
// Thread safety: any number of threads may run them on disjoint destinations.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>

#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops {

namespace detail {

// The chosen form. Constant-initialised to SSE2, which every x86-64 runs, so
// that a call from another file's static initialiser is still correct; the
// widest usable form replaces it during this library's static
// initialisation, before main, and it never changes afterwards.
extern constinit KernelSet activeKernels;

inline bool inRange(std::size_t size, std::int64_t off, std::int64_t n) {
  return off >= 0 && n >= 0 && static_cast<std::uint64_t>(off) <= size &&
         static_cast<std::uint64_t>(n) <= size - static_cast<std::uint64_t>(off);
}

}  // namespace detail

// dst[dstOff+i] = src[srcOff+i] for i in [0, n).
inline void Memcpy(std::span<char> dst, std::int64_t dstOff, std::span<const char> src, std::int64_t srcOff,
                   std::int64_t n) {
  assert(detail::inRange(dst.size(), dstOff, n) && detail::inRange(src.size(), srcOff, n));
  detail::activeKernels.copy(dst.data() + dstOff, src.data() + srcOff, n);
}

// dst[off+i] = 0 for i in [0, n).
inline void Memclr(std::span<char> dst, std::int64_t off, std::int64_t n) {
  assert(detail::inRange(dst.size(), off, n));
  detail::activeKernels.clear(dst.data() + off, n);
}

// dst[dstOff+i] ^= src[srcOff+i] for i in [0, n).
inline void Memxor(std::span<char> dst, std::int64_t dstOff, std::span<const char> src, std::int64_t srcOff,
                   std::int64_t n) {
  assert(detail::inRange(dst.size(), dstOff, n) && detail::inRange(src.size(), srcOff, n));
  detail::activeKernels.xorInto(dst.data() + dstOff, src.data() + srcOff, n);
}

// dst[dstOff+i] = src[0][i] ^ ... ^ src[count-1][i] for i in [0, n): each
// source a pointer to its first byte. REQUIRES: at least one source, each
// with n valid bytes, none overlapping the destination range.
inline void MemxorSources(std::span<char> dst, std::int64_t dstOff, std::span<const char* const> src, std::int64_t n) {
  assert(detail::inRange(dst.size(), dstOff, n) && !src.empty());
  detail::activeKernels.xorSources(dst.data() + dstOff, src.data(), std::ssize(src), n);
}

// dst[dstOff+i] ^= src[0][i] ^ ... ^ src[count-1][i] for i in [0, n); the
// same requirements. One source takes the two-operand kernel, whose aligned
// body is faster.
inline void MemxorSourcesInto(std::span<char> dst, std::int64_t dstOff, std::span<const char* const> src,
                              std::int64_t n) {
  assert(detail::inRange(dst.size(), dstOff, n) && !src.empty());
  if (src.size() == 1) return detail::activeKernels.xorInto(dst.data() + dstOff, src[0], n);
  detail::activeKernels.xorSourcesInto(dst.data() + dstOff, src.data(), std::ssize(src), n);
}

// buf[x] ^= buf[x-lag] for x = from..to-1 in ascending order, each byte
// taking the one lag before it as already changed: the division of a byte
// polynomial by 1 + z^lag, run from its low end. REQUIRES: lag >= 1,
// lag <= from <= to <= buf.size().
inline void MemxorLagged(std::span<char> buf, std::int64_t from, std::int64_t to, std::int64_t lag) {
  assert(lag >= 1 && from >= lag && from <= to && static_cast<std::uint64_t>(to) <= buf.size());
  detail::activeKernels.xorLagged(buf.data() + from, nullptr, to - from, lag);
}

// The same with src[srcOff + x - from] XORed into each byte first: one pass
// for the sum of two polynomials divided by 1 + z^lag. REQUIRES: as
// MemxorLagged; src holds to - from bytes from srcOff, apart from buf.
inline void MemxorLaggedFrom(std::span<char> buf, std::int64_t from, std::int64_t to, std::int64_t lag,
                             std::span<const char> src, std::int64_t srcOff) {
  assert(lag >= 1 && from >= lag && from <= to && static_cast<std::uint64_t>(to) <= buf.size());
  assert(detail::inRange(src.size(), srcOff, to - from));
  detail::activeKernels.xorLagged(buf.data() + from, src.data() + srcOff, to - from, lag);
}

}  // namespace kolvi::memops
