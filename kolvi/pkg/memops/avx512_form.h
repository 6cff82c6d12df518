// The AVX-512 Foundation operations of the kernels, shared by the plain and
// the byte-mask form. Included only by files compiled with -mavx512f.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace kolvi::memops {
namespace {

struct AVX512 {
  using V = __m512i;
  static constexpr std::int64_t kWidth = 64;
  static constexpr bool kMasked = false;
  static V loadu(const char* p) { return _mm512_loadu_si512(p); }
  static V load(const char* p) { return _mm512_load_si512(p); }
  static void store(char* p, V v) { _mm512_store_si512(p, v); }
  static void storeu(char* p, V v) { _mm512_storeu_si512(p, v); }
  static void stream(char* p, V v) { _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v); }
  static V zero() { return _mm512_setzero_si512(); }
  static V xorv(V a, V b) { return _mm512_xor_si512(a, b); }
};

}  // namespace
}  // namespace kolvi::memops
