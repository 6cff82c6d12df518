// The one loop scheme shared by every vector form of the memory kernels.
//
// Included only by the kernels_*.cpp files, each compiled for its own
// instruction set. Everything here has internal linkage, so no function
// compiled with -mavx512f can be merged by the linker into code that must run
// on a plain x86-64. Keep standard-library templates out of this file for the
// same reason.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace kolvi::memops {
namespace {

// From this body size on, stores bypass the cache so that large writes do not
// evict the chunks the coder is still reading.
constexpr std::int64_t kStreamThreshold = 256 * 1024;

inline std::uint64_t addressOf(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

inline std::uint64_t loadWord(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline void storeWord(char* p, std::uint64_t w) { std::memcpy(p, &w, 8); }

// The per-byte, per-word and per-block step of each operation. `V` is the
// vector type of the form; the destination block is always aligned.
struct CopyStep {
  static char byte(char /*d*/, char s) { return s; }
  static std::uint64_t word(const char* /*d*/, const char* s) { return loadWord(s); }
  template <class Isa>
  static typename Isa::V block(const char* /*d*/, const char* s) {
    return Isa::loadu(s);
  }
};

struct ClearStep {
  static char byte(char /*d*/, char /*s*/) { return 0; }
  static std::uint64_t word(const char* /*d*/, const char* /*s*/) { return 0; }
  template <class Isa>
  static typename Isa::V block(const char* /*d*/, const char* /*s*/) {
    return Isa::zero();
  }
};

struct XorStep {
  static char byte(char d, char s) { return static_cast<char>(d ^ s); }
  static std::uint64_t word(const char* d, const char* s) { return loadWord(d) ^ loadWord(s); }
  template <class Isa>
  static typename Isa::V block(const char* d, const char* s) {
    return Isa::xorv(Isa::load(d), Isa::loadu(s));
  }
};

template <class Step>
inline void doBytes(char* d, const char* s, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) d[i] = Step::byte(d[i], s[i]);
}

template <class Step>
inline void doWords(char* d, const char* s, std::int64_t words) {
  for (std::int64_t i = 0; i < words; ++i) storeWord(d + 8 * i, Step::word(d + 8 * i, s + 8 * i));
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

// REQUIRES: n < W. Whole words first (at most one for SSE2), then bytes.
template <class Isa, class Step>
inline void doTail(char* d, const char* s, std::int64_t n) {
  const std::int64_t words = n / 8;
  doWords<Step>(d, s, words);
  doBytes<Step>(d + 8 * words, s + 8 * words, n - 8 * words);
}

// Aligns the destination to W, runs the body in aligned blocks, finishes the
// rest in the tail.
template <class Isa, class Step>
inline void run(char* d, const char* s, std::int64_t n) {
  constexpr std::int64_t W = Isa::kWidth;
  if (addressOf(d) % W != 0) {
    if (addressOf(d) % 8 != 0) {
      const std::int64_t r = 8 - static_cast<std::int64_t>(addressOf(d) % 8);
      if (r >= n) return doTail<Isa, Step>(d, s, n);
      doBytes<Step>(d, s, r);
      d += r;
      s += r;
      n -= r;
    }
    if constexpr (W > 16) {
      if (addressOf(d) % W != 0) {
        const std::int64_t q = W - static_cast<std::int64_t>(addressOf(d) % W);
        if (q >= n) return doTail<Isa, Step>(d, s, n);
        doWords<Step>(d, s, q / 8);
        d += q;
        s += q;
        n -= q;
      }
    } else {
      if (addressOf(d) % 16 == 8) {
        if (n <= 8) return doTail<Isa, Step>(d, s, n);
        doWords<Step>(d, s, 1);
        d += 8;
        s += 8;
        n -= 8;
      }
    }
  }
  const std::int64_t body = n & ~(W - 1);
  if (body > 0) {
    if (body >= kStreamThreshold) {
      doBody<Isa, Step, true>(d, s, body);
    } else {
      doBody<Isa, Step, false>(d, s, body);
    }
    d += body;
    s += body;
    n -= body;
  }
  doTail<Isa, Step>(d, s, n);
}

}  // namespace
}  // namespace kolvi::memops
