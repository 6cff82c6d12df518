// The lagged XOR with AVX-512 byte permutes (VBMI): for lags below two
// vectors the lagged bytes are taken from the last results held in registers,
// so no load waits for a store just made. Compiled with -mavx512f -mavx512bw
// -mavx512vbmi and called only after cpu_features has found them usable.
#include <immintrin.h>

#include <cstdint>

#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops::detail {
namespace {

using V = __m512i;
constexpr std::int64_t W = 64;

__mmask64 lowBytes(std::int64_t n) { return n >= W ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// Byte i is i.
V iota() {
  return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                         40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                         16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

V bytes(std::int64_t v) { return _mm512_set1_epi8(static_cast<char>(v)); }

// lag < W. Within a vector, x[i] ^= x[i-lag] is the XOR of every byte
// i - j·lag, built by doubling (1, 2, 4, ... lags at once); the bytes of the
// vector before contribute, through that prefix, byte 64 - lag + (i mod lag)
// of the previous result.
void shortLag(char* p, std::int64_t n, std::int64_t lag) {
  constexpr int kMaxSteps = 6;  // lag 1: 1, 2, 4, ..., 32
  V step[kMaxSteps] = {};
  __mmask64 stepMask[kMaxSteps] = {};
  int steps = 0;
  for (std::int64_t s = lag; s < W; s *= 2, ++steps) {
    step[steps] = _mm512_sub_epi8(iota(), bytes(s));
    stepMask[steps] = ~lowBytes(s);
  }
  // i mod lag, by subtracting lag from the bytes that reach it.
  V mod = iota();
  for (std::int64_t t = (W - 1) / lag; t > 0; --t) {
    mod = _mm512_mask_sub_epi8(mod, _mm512_cmpge_epu8_mask(mod, bytes(lag)), mod, bytes(lag));
  }
  const V carryIdx = _mm512_add_epi8(mod, bytes(W - lag));
  // Only the lag bytes before p may be read.
  V prev = _mm512_maskz_loadu_epi8(~lowBytes(W - lag), p - W);
  const auto one = [&](V x) {
    for (int j = 0; j < steps; ++j) x = _mm512_xor_si512(x, _mm512_maskz_permutexvar_epi8(stepMask[j], step[j], x));
    return _mm512_xor_si512(x, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, carryIdx, prev));
  };
  std::int64_t i = 0;
  for (; i + W <= n; i += W) {
    prev = one(_mm512_loadu_si512(p + i));
    _mm512_storeu_si512(p + i, prev);
  }
  if (i < n) {
    const __mmask64 k = lowBytes(n - i);
    _mm512_mask_storeu_epi8(p + i, k, one(_mm512_maskz_loadu_epi8(k, p + i)));
  }
}

// W <= lag < 2W: byte i takes byte 2W + i - lag of the last two results.
void midLag(char* p, std::int64_t n, std::int64_t lag) {
  const V idx = _mm512_add_epi8(iota(), bytes(2 * W - lag));
  V older = _mm512_maskz_loadu_epi8(~lowBytes(2 * W - lag), p - 2 * W);
  V last = _mm512_loadu_si512(p - W);
  std::int64_t i = 0;
  for (; i + W <= n; i += W) {
    const V x = _mm512_xor_si512(_mm512_loadu_si512(p + i), _mm512_permutex2var_epi8(older, idx, last));
    _mm512_storeu_si512(p + i, x);
    older = last;
    last = x;
  }
  if (i < n) {
    const __mmask64 k = lowBytes(n - i);
    _mm512_mask_storeu_epi8(p + i, k,
                            _mm512_xor_si512(_mm512_maskz_loadu_epi8(k, p + i),
                                             _mm512_permutex2var_epi8(older, idx, last)));
  }
}

}  // namespace

void memxorLaggedAVX512VBMI(char* p, std::int64_t n, std::int64_t lag) {
  if (n <= 0) return;
  if (lag < W) return shortLag(p, n, lag);
  if (lag < 2 * W) return midLag(p, n, lag);
  memxorLaggedAVX512BW(p, n, lag);
}

}  // namespace kolvi::memops::detail
