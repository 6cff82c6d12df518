// AVX2 kernels: 32-byte blocks. Compiled with -mavx2 (see CMakeLists.txt) and
// only ever called after cpu_features has found AVX2 usable.
#include <immintrin.h>

#include "kolvi/pkg/memops/kernel_scheme.h"
#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops {
namespace {

struct AVX2 {
  using V = __m256i;
  static constexpr std::int64_t kWidth = 32;
  static V loadu(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static V load(const char* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(char* p, V v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static void storeu(char* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static constexpr bool kMasked = false;
  static void stream(char* p, V v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v); }
  static V zero() { return _mm256_setzero_si256(); }
  static V xorv(V a, V b) { return _mm256_xor_si256(a, b); }
};

}  // namespace
}  // namespace kolvi::memops

KOLVI_DEFINE_KERNELS(AVX2, kolvi::memops::AVX2)
