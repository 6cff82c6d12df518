// AVX-512 kernels: 64-byte blocks. Compiled with -mavx512f (see
// CMakeLists.txt); they use Foundation instructions only and are called only
// after cpu_features has found AVX-512 usable.
#include <immintrin.h>

#include "kolvi/pkg/memops/kernel_scheme.h"
#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops {
namespace {

struct AVX512 {
  using V = __m512i;
  static constexpr std::int64_t kWidth = 64;
  static V loadu(const char* p) { return _mm512_loadu_si512(p); }
  static V load(const char* p) { return _mm512_load_si512(p); }
  static void store(char* p, V v) { _mm512_store_si512(p, v); }
  static void stream(char* p, V v) { _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v); }
  static V zero() { return _mm512_setzero_si512(); }
  static V xorv(V a, V b) { return _mm512_xor_si512(a, b); }
};

}  // namespace

namespace detail {

void memcpyAVX512(char* dst, const char* src, std::int64_t n) { run<AVX512, CopyStep>(dst, src, n); }
void memclrAVX512(char* dst, std::int64_t n) { run<AVX512, ClearStep>(dst, dst, n); }
void memxorAVX512(char* dst, const char* src, std::int64_t n) { run<AVX512, XorStep>(dst, src, n); }

}  // namespace detail
}  // namespace kolvi::memops
