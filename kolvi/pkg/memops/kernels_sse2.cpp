// SSE2 kernels: 16-byte blocks. SSE2 is part of x86-64, so this file needs no
// extra compiler flags.
#include <emmintrin.h>

#include "kolvi/pkg/memops/kernel_scheme.h"
#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops {
namespace {

struct SSE2 {
  using V = __m128i;
  static constexpr std::int64_t kWidth = 16;
  static V loadu(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static V load(const char* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(char* p, V v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
  static void storeu(char* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static constexpr bool kMasked = false;
  static void stream(char* p, V v) { _mm_stream_si128(reinterpret_cast<__m128i*>(p), v); }
  static V zero() { return _mm_setzero_si128(); }
  static V xorv(V a, V b) { return _mm_xor_si128(a, b); }
};

}  // namespace
}  // namespace kolvi::memops

KOLVI_DEFINE_KERNELS(SSE2, kolvi::memops::SSE2)
