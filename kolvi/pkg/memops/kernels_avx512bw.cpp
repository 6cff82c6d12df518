// AVX-512 kernels with byte masks: 64-byte blocks, and every range below one
// vector as one masked load and store. Compiled with -mavx512f -mavx512bw
// (see CMakeLists.txt) and called only after cpu_features has found AVX-512
// and its BW instructions usable.
#include "kolvi/pkg/memops/avx512_form.h"
#include "kolvi/pkg/memops/kernel_scheme.h"
#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops {
namespace {

struct AVX512BW : AVX512 {
  static constexpr bool kMasked = true;
  using Mask = __mmask64;
  // REQUIRES: n < 64.
  static Mask maskOf(std::int64_t n) { return (std::uint64_t{1} << n) - 1; }
  static V maskLoad(Mask k, const char* p) { return _mm512_maskz_loadu_epi8(k, p); }
  static void maskStore(char* p, Mask k, V v) { _mm512_mask_storeu_epi8(p, k, v); }
};

}  // namespace
}  // namespace kolvi::memops

KOLVI_DEFINE_KERNELS(AVX512BW, kolvi::memops::AVX512BW)
