// The one loop scheme shared by every vector form of the memory kernels.
//
// Included only by the kernels_*.cpp files, each compiled for its own
// instruction set. Everything here has internal linkage, so no function
// compiled with -mavx512f can be merged by the linker into code that must run
// on a plain x86-64. Keep standard-library templates out of this file for the
// same reason.
//
// No byte loops: a range of at least one vector is done as an aligned body
// plus one unaligned vector at each end, both computed from the bytes as they
// were before the body ran (so the overlap gets the same result twice); a
// shorter range is one masked vector where the form has byte masks, else two
// overlapping pieces of the largest size that fits.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops {
namespace {

inline std::uint64_t addressOf(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A piece of B bytes (B <= 32) as a value, for ranges shorter than a vector.
template <int B>
struct Piece {
  char bytes[B];
};

template <int B>
inline Piece<B> loadPiece(const char* p) {
  Piece<B> v;
  std::memcpy(v.bytes, p, B);
  return v;
}

template <int B>
inline void storePiece(char* p, const Piece<B>& v) {
  std::memcpy(p, v.bytes, B);
}

// XOR of two pieces, in the widest register that holds them.
template <int B>
inline Piece<B> xorPiece(const Piece<B>& a, const Piece<B>& b) {
  Piece<B> r;
  if constexpr (B == 32) {
    __m128i lo = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bytes)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.bytes)));
    __m128i hi = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bytes + 16)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.bytes + 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.bytes), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.bytes + 16), hi);
  } else if constexpr (B == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.bytes),
                     _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bytes)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.bytes))));
  } else if constexpr (B == 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.bytes, 8);
    std::memcpy(&y, b.bytes, 8);
    x ^= y;
    std::memcpy(r.bytes, &x, 8);
  } else if constexpr (B == 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a.bytes, 4);
    std::memcpy(&y, b.bytes, 4);
    x ^= y;
    std::memcpy(r.bytes, &x, 4);
  } else if constexpr (B == 2) {
    const auto x = static_cast<std::uint16_t>((a.bytes[0] & 0xff) | (a.bytes[1] & 0xff) << 8);
    const auto y = static_cast<std::uint16_t>((b.bytes[0] & 0xff) | (b.bytes[1] & 0xff) << 8);
    const auto z = static_cast<std::uint16_t>(x ^ y);
    std::memcpy(r.bytes, &z, 2);
  } else {
    r.bytes[0] = static_cast<char>(a.bytes[0] ^ b.bytes[0]);
  }
  return r;
}

// The per-piece and per-vector step of each operation. `V` is the vector
// type of the form.
struct CopyStep {
  // Body stores bypass the cache from this size on: measured on the
  // development VM, below it the stored bytes are still wanted in cache (the
  // coder reads what it copies), and plain stores are as fast or faster.
  static constexpr std::int64_t kStreamFrom = detail::kCopyStreamBytes;
  template <int B>
  static Piece<B> piece(const char* /*d*/, const char* s) {
    return loadPiece<B>(s);
  }
  template <class Isa>
  static typename Isa::V block(const char* /*d*/, const char* s) {
    return Isa::loadu(s);
  }
  template <class Isa>
  static typename Isa::V blocku(const char* /*d*/, const char* s) {
    return Isa::loadu(s);
  }
  template <class Isa>
  static typename Isa::V masked(const char* /*d*/, const char* s, typename Isa::Mask k) {
    return Isa::maskLoad(k, s);
  }
};

struct ClearStep {
  static constexpr std::int64_t kStreamFrom = detail::kClearStreamBytes;
  template <int B>
  static Piece<B> piece(const char* /*d*/, const char* /*s*/) {
    return Piece<B>{};
  }
  template <class Isa>
  static typename Isa::V block(const char* /*d*/, const char* /*s*/) {
    return Isa::zero();
  }
  template <class Isa>
  static typename Isa::V blocku(const char* /*d*/, const char* /*s*/) {
    return Isa::zero();
  }
  template <class Isa>
  static typename Isa::V masked(const char* /*d*/, const char* /*s*/, typename Isa::Mask /*k*/) {
    return Isa::zero();
  }
};

struct XorStep {
  // Never streamed: the destination is read anyway, so bypassing the cache
  // only makes the next reader fetch it from memory again.
  static constexpr std::int64_t kStreamFrom = INT64_MAX;
  template <int B>
  static Piece<B> piece(const char* d, const char* s) {
    return xorPiece<B>(loadPiece<B>(d), loadPiece<B>(s));
  }
  template <class Isa>
  static typename Isa::V block(const char* d, const char* s) {
    return Isa::xorv(Isa::load(d), Isa::loadu(s));
  }
  template <class Isa>
  static typename Isa::V blocku(const char* d, const char* s) {
    return Isa::xorv(Isa::loadu(d), Isa::loadu(s));
  }
  template <class Isa>
  static typename Isa::V masked(const char* d, const char* s, typename Isa::Mask k) {
    return Isa::xorv(Isa::maskLoad(k, d), Isa::maskLoad(k, s));
  }
};

// B <= n <= 2B: two overlapping pieces, both computed before either is stored.
template <class Step, int B>
inline void pieces(char* d, const char* s, std::int64_t n) {
  const Piece<B> a = Step::template piece<B>(d, s);
  const Piece<B> b = Step::template piece<B>(d + n - B, s + n - B);
  storePiece<B>(d, a);
  storePiece<B>(d + n - B, b);
}

// REQUIRES: n < W.
template <class Isa, class Step>
inline void doShort(char* d, const char* s, std::int64_t n) {
  if constexpr (Isa::kMasked) {
    if (n == 0) return;
    const typename Isa::Mask k = Isa::maskOf(n);
    Isa::maskStore(d, k, Step::template masked<Isa>(d, s, k));
  } else {
    if (n >= 32) {
      pieces<Step, 32>(d, s, n);
    } else if (n >= 16) {
      pieces<Step, 16>(d, s, n);
    } else if (n >= 8) {
      pieces<Step, 8>(d, s, n);
    } else if (n >= 4) {
      pieces<Step, 4>(d, s, n);
    } else if (n >= 2) {
      pieces<Step, 2>(d, s, n);
    } else if (n == 1) {
      storePiece<1>(d, Step::template piece<1>(d, s));
    }
  }
}

template <class Isa, bool kStream>
inline void put(char* d, typename Isa::V v) {
  if constexpr (kStream) {
    Isa::stream(d, v);
  } else {
    Isa::store(d, v);
  }
}

// REQUIRES: d aligned to W, bytes a multiple of W.
template <class Isa, class Step, bool kStream>
inline void doBody(char* d, const char* s, std::int64_t bytes) {
  constexpr std::int64_t W = Isa::kWidth;
  const std::int64_t blocks = bytes / W;
  for (std::int64_t i = blocks % 4; i > 0; --i) {
    put<Isa, kStream>(d, Step::template block<Isa>(d, s));
    d += W;
    s += W;
  }
  for (std::int64_t i = blocks / 4; i > 0; --i) {
    const typename Isa::V v0 = Step::template block<Isa>(d, s);
    const typename Isa::V v1 = Step::template block<Isa>(d + W, s + W);
    const typename Isa::V v2 = Step::template block<Isa>(d + 2 * W, s + 2 * W);
    const typename Isa::V v3 = Step::template block<Isa>(d + 3 * W, s + 3 * W);
    put<Isa, kStream>(d, v0);
    put<Isa, kStream>(d + W, v1);
    put<Isa, kStream>(d + 2 * W, v2);
    put<Isa, kStream>(d + 3 * W, v3);
    d += 4 * W;
    s += 4 * W;
  }
  // Streaming stores are weakly ordered; fence so that later plain loads and
  // stores (of this or another thread after synchronisation) see them.
  if constexpr (kStream) _mm_sfence();
}

template <class Isa, class Step>
inline void run(char* d, const char* s, std::int64_t n) {
  constexpr std::int64_t W = Isa::kWidth;
  if (n < W) return doShort<Isa, Step>(d, s, n);
  // Both end vectors from the bytes before the body changes them.
  const typename Isa::V head = Step::template blocku<Isa>(d, s);
  const typename Isa::V tail = Step::template blocku<Isa>(d + n - W, s + n - W);
  const std::int64_t lead = static_cast<std::int64_t>((W - addressOf(d) % W) % W);
  const std::int64_t body = (n - lead) & ~(W - 1);
  if (body >= Step::kStreamFrom) {
    doBody<Isa, Step, true>(d + lead, s + lead, body);
  } else if (body > 0) {
    doBody<Isa, Step, false>(d + lead, s + lead, body);
  }
  Isa::storeu(d, head);
  Isa::storeu(d + n - W, tail);
}

// The XOR of all sources at `at`, and of the destination too when kInto.
template <class Isa, bool kInto>
inline typename Isa::V xorAt(const char* d, const char* const* src, std::int64_t count, std::int64_t at) {
  typename Isa::V v = Isa::loadu(src[0] + at);
  if constexpr (kInto) v = Isa::xorv(v, Isa::loadu(d + at));
  for (std::int64_t j = 1; j < count; ++j) v = Isa::xorv(v, Isa::loadu(src[j] + at));
  return v;
}

template <int B, bool kInto>
inline Piece<B> xorPieceAt(const char* d, const char* const* src, std::int64_t count, std::int64_t at) {
  Piece<B> v = loadPiece<B>(src[0] + at);
  if constexpr (kInto) v = xorPiece<B>(v, loadPiece<B>(d + at));
  for (std::int64_t j = 1; j < count; ++j) v = xorPiece<B>(v, loadPiece<B>(src[j] + at));
  return v;
}

// Both overlapping pieces are computed before either is stored: with kInto
// the second reads destination bytes the first would change.
template <int B, bool kInto>
inline void sourcePieces(char* d, const char* const* src, std::int64_t count, std::int64_t n) {
  const Piece<B> a = xorPieceAt<B, kInto>(d, src, count, 0);
  const Piece<B> b = xorPieceAt<B, kInto>(d, src, count, n - B);
  storePiece<B>(d, a);
  storePiece<B>(d + n - B, b);
}

// d = src[0] ^ ... ^ src[count-1] over n bytes, or d ^= that when kInto.
// REQUIRES: count >= 1; no source overlaps d.
template <class Isa, bool kInto>
inline void runSources(char* d, const char* const* src, std::int64_t count, std::int64_t n) {
  constexpr std::int64_t W = Isa::kWidth;
  if (n < W) {
    if constexpr (Isa::kMasked) {
      if (n == 0) return;
      const typename Isa::Mask k = Isa::maskOf(n);
      typename Isa::V v = Isa::maskLoad(k, src[0]);
      if constexpr (kInto) v = Isa::xorv(v, Isa::maskLoad(k, d));
      for (std::int64_t j = 1; j < count; ++j) v = Isa::xorv(v, Isa::maskLoad(k, src[j]));
      Isa::maskStore(d, k, v);
    } else if (n >= 32) {
      sourcePieces<32, kInto>(d, src, count, n);
    } else if (n >= 16) {
      sourcePieces<16, kInto>(d, src, count, n);
    } else if (n >= 8) {
      sourcePieces<8, kInto>(d, src, count, n);
    } else if (n >= 4) {
      sourcePieces<4, kInto>(d, src, count, n);
    } else if (n >= 2) {
      sourcePieces<2, kInto>(d, src, count, n);
    } else if (n == 1) {
      storePiece<1>(d, xorPieceAt<1, kInto>(d, src, count, 0));
    }
    return;
  }
  // The last vector may overlap the ones before it: when the destination is
  // read, it is computed from the bytes before they change.
  typename Isa::V last{};
  if constexpr (kInto) last = xorAt<Isa, true>(d, src, count, n - W);
  std::int64_t i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    typename Isa::V a = Isa::loadu(src[0] + i);
    typename Isa::V b = Isa::loadu(src[0] + i + W);
    if constexpr (kInto) {
      a = Isa::xorv(a, Isa::loadu(d + i));
      b = Isa::xorv(b, Isa::loadu(d + i + W));
    }
    for (std::int64_t j = 1; j < count; ++j) {
      a = Isa::xorv(a, Isa::loadu(src[j] + i));
      b = Isa::xorv(b, Isa::loadu(src[j] + i + W));
    }
    Isa::storeu(d + i, a);
    Isa::storeu(d + i + W, b);
  }
  if (i + W <= n) {
    Isa::storeu(d + i, xorAt<Isa, kInto>(d, src, count, i));
    i += W;
  }
  if (i < n) {
    if constexpr (!kInto) last = xorAt<Isa, false>(d, src, count, n - W);
    Isa::storeu(d + n - W, last);
  }
}

// p[i] ^= p[i-lag] in ascending i. From a lag of one vector on, every vector
// reads bytes that are final already; shorter lags go in stretches of lag
// bytes, each from the stretch before it.
template <class Isa>
inline void runLagged(char* p, const char* q, std::int64_t n, std::int64_t lag) {
  constexpr std::int64_t W = Isa::kWidth;
  std::int64_t i = 0;
  if (lag >= W) {
    for (; i + W <= n; i += W) {
      typename Isa::V v = Isa::xorv(Isa::loadu(p + i), Isa::loadu(p + i - lag));
      if (q != nullptr) v = Isa::xorv(v, Isa::loadu(q + i));
      Isa::storeu(p + i, v);
    }
    if (q != nullptr) doShort<Isa, XorStep>(p + i, q + i, n - i);
    return doShort<Isa, XorStep>(p + i, p + i - lag, n - i);
  }
  for (; i < n; i += lag) {
    const std::int64_t len = n - i < lag ? n - i : lag;
    if (q != nullptr) doShort<Isa, XorStep>(p + i, q + i, len);
    doShort<Isa, XorStep>(p + i, p + i - lag, len);
  }
}

}  // namespace
}  // namespace kolvi::memops

// The exported kernels of one form, from its instruction-set struct.
#define KOLVI_DEFINE_KERNELS(form, Isa)                                                                               \
  namespace kolvi::memops::detail {                                                                                   \
  void memcpy##form(char* dst, const char* src, std::int64_t n) { run<Isa, CopyStep>(dst, src, n); }                  \
  void memclr##form(char* dst, std::int64_t n) { run<Isa, ClearStep>(dst, dst, n); }                                  \
  void memxor##form(char* dst, const char* src, std::int64_t n) { run<Isa, XorStep>(dst, src, n); }                   \
  void memxorSources##form(char* dst, const char* const* src, std::int64_t count, std::int64_t n) {                   \
    runSources<Isa, false>(dst, src, count, n);                                                                       \
  }                                                                                                                   \
  void memxorSourcesInto##form(char* dst, const char* const* src, std::int64_t count, std::int64_t n) {               \
    runSources<Isa, true>(dst, src, count, n);                                                                        \
  }                                                                                                                   \
  void memxorLagged##form(char* p, const char* q, std::int64_t n, std::int64_t lag) { runLagged<Isa>(p, q, n, lag); } \
  }
