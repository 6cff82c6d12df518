// The lagged XOR with AVX-512 byte permutes (VBMI): for lags below twelve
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
  return _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40,
                         39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                         15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

V bytes(std::int64_t v) { return _mm512_set1_epi8(static_cast<char>(v)); }

// The vector at p+i, with the one at q+i XORed in when there is a q.
V in(const char* p, const char* q, std::int64_t i) {
  const V v = _mm512_loadu_si512(p + i);
  return q == nullptr ? v : _mm512_xor_si512(v, _mm512_loadu_si512(q + i));
}

V inMasked(__mmask64 k, const char* p, const char* q, std::int64_t i) {
  const V v = _mm512_maskz_loadu_epi8(k, p + i);
  return q == nullptr ? v : _mm512_xor_si512(v, _mm512_maskz_loadu_epi8(k, q + i));
}

// lag < W. Within a vector, x[i] ^= x[i-lag] is the XOR of every byte
// i - j·lag, built by doubling (1, 2, 4, ... lags at once); the bytes of the
// vector before contribute, through that prefix, byte 64 - lag + (i mod lag)
// of the previous result.
void shortLag(char* p, const char* q, std::int64_t n, std::int64_t lag) {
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
  // The carry of the carry, for the vector after next.
  const V carry2Idx = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, carryIdx, carryIdx);
  const auto carry = [](V idx, V x) { return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, idx, x); };
  const auto spread = [&](V x) {
    for (int j = 0; j < steps; ++j) x = _mm512_xor_si512(x, _mm512_maskz_permutexvar_epi8(stepMask[j], step[j], x));
    return x;
  };
  // Only the lag bytes before p may be read.
  V prev = _mm512_maskz_loadu_epi8(~lowBytes(W - lag), p - W);
  const auto one = [&](V x) { return _mm512_xor_si512(spread(x), carry(carryIdx, prev)); };
  std::int64_t i = 0;
  // Two vectors at a time, both from the result before them, so that the
  // chain from result to result is one permute per two vectors.
  for (; i + 2 * W <= n; i += 2 * W) {
    const V t0 = spread(in(p, q, i));
    const V t1 = _mm512_xor_si512(spread(in(p, q, i + W)), carry(carryIdx, t0));
    const V g0 = _mm512_xor_si512(t0, carry(carryIdx, prev));
    prev = _mm512_xor_si512(t1, carry(carry2Idx, prev));
    _mm512_storeu_si512(p + i, g0);
    _mm512_storeu_si512(p + i + W, prev);
  }
  for (; i + W <= n; i += W) {
    prev = one(in(p, q, i));
    _mm512_storeu_si512(p + i, prev);
  }
  if (i < n) {
    const __mmask64 k = lowBytes(n - i);
    _mm512_mask_storeu_epi8(p + i, k, one(inMasked(k, p, q, i)));
  }
}

// W <= lag < 2W, lag = W + r: byte i takes byte W + i - r of the last two
// results. Two vectors at a time, both from the two results before them:
// the second takes, for i >= r, byte i - r of the first, expanded.
void pairLag(char* p, const char* q, std::int64_t n, std::int64_t lag) {
  const std::int64_t r = lag - W;
  const __mmask64 fromFirst = ~lowBytes(r);
  const V idx = _mm512_add_epi8(iota(), bytes(W - r));
  const V shift = _mm512_sub_epi8(iota(), bytes(r));
  const V idx2 = _mm512_mask_blend_epi8(fromFirst, _mm512_add_epi8(iota(), bytes(2 * W - r)),
                                        _mm512_add_epi8(iota(), bytes(W - 2 * r)));
  // Only the lag bytes before p may be read.
  V older = _mm512_maskz_loadu_epi8(~lowBytes(2 * W - lag), p - 2 * W);
  V last = _mm512_loadu_si512(p - W);
  std::int64_t i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    const V f0 = in(p, q, i);
    const V f1 = _mm512_xor_si512(in(p, q, i + W), _mm512_maskz_permutexvar_epi8(fromFirst, shift, f0));
    const V g0 = _mm512_xor_si512(f0, _mm512_permutex2var_epi8(older, idx, last));
    last = _mm512_xor_si512(f1, _mm512_permutex2var_epi8(older, idx2, last));
    older = g0;
    _mm512_storeu_si512(p + i, g0);
    _mm512_storeu_si512(p + i + W, last);
  }
  for (; i + W <= n; i += W) {
    const V x = _mm512_xor_si512(in(p, q, i), _mm512_permutex2var_epi8(older, idx, last));
    _mm512_storeu_si512(p + i, x);
    older = last;
    last = x;
  }
  if (i < n) {
    const __mmask64 k = lowBytes(n - i);
    _mm512_mask_storeu_epi8(p + i, k,
                            _mm512_xor_si512(inMasked(k, p, q, i), _mm512_permutex2var_epi8(older, idx, last)));
  }
}

// One vector of ringLag at place U of the unrolled loop, where hist[U] holds
// the result Q+1 vectors back and hist[(U+1) mod (Q+1)] the one Q back; the
// new result replaces the older. False at the end of the range, after the
// last, shorter piece.
template <int Q, int U>
[[gnu::always_inline]] inline bool ringStep(V (&hist)[Q + 1], char* p, const char* q, std::int64_t& i, std::int64_t n,
                                            V idx) {
  const V lagged = _mm512_permutex2var_epi8(hist[U], idx, hist[(U + 1) % (Q + 1)]);
  if (i + W > n) {
    const __mmask64 k = lowBytes(n - i);
    if (i < n) _mm512_mask_storeu_epi8(p + i, k, _mm512_xor_si512(inMasked(k, p, q, i), lagged));
    return false;
  }
  hist[U] = _mm512_xor_si512(in(p, q, i), lagged);
  _mm512_storeu_si512(p + i, hist[U]);
  i += W;
  return true;
}

template <int Q, int U>
[[gnu::always_inline]] inline bool ringSteps(V (&hist)[Q + 1], char* p, const char* q, std::int64_t& i, std::int64_t n,
                                             V idx) {
  if constexpr (U > Q) {
    return true;
  } else {
    return ringStep<Q, U>(hist, p, q, i, n, idx) && ringSteps<Q, U + 1>(hist, p, q, i, n, idx);
  }
}

// Q·W <= lag < (Q+1)·W: byte i takes byte W + i - (lag - Q·W) of the results
// Q+1 and Q vectors back, which stay in registers (the loop is unrolled Q+1
// times so that no result moves).
template <int Q>
void ringLag(char* p, const char* q, std::int64_t n, std::int64_t lag) {
  const V idx = _mm512_add_epi8(iota(), bytes(W - (lag - Q * W)));
  V hist[Q + 1];
  for (int j = 0; j <= Q; ++j) {
    const std::int64_t back = (Q + 1 - j) * W;
    // Only the lag bytes before p may be read.
    hist[j] = _mm512_maskz_loadu_epi8(back - lag >= W ? 0 : ~lowBytes(back - lag > 0 ? back - lag : 0), p - back);
  }
  std::int64_t i = 0;
  while (ringSteps<Q, 0>(hist, p, q, i, n, idx)) {
  }
}

}  // namespace

void memxorLaggedAVX512VBMI(char* p, const char* q, std::int64_t n, std::int64_t lag) {
  if (n <= 0) return;
  switch (lag / W) {
    case 0:
      return shortLag(p, q, n, lag);
    case 1:
      return pairLag(p, q, n, lag);
    case 2:
      return ringLag<2>(p, q, n, lag);
    case 3:
      return ringLag<3>(p, q, n, lag);
    case 4:
      return ringLag<4>(p, q, n, lag);
    case 5:
      return ringLag<5>(p, q, n, lag);
    case 6:
      return ringLag<6>(p, q, n, lag);
    case 7:
      return ringLag<7>(p, q, n, lag);
    case 8:
      return ringLag<8>(p, q, n, lag);
    case 9:
      return ringLag<9>(p, q, n, lag);
    case 10:
      return ringLag<10>(p, q, n, lag);
    case 11:
      return ringLag<11>(p, q, n, lag);
    // Further back the stores are old enough to load.
    default:
      return memxorLaggedAVX512BW(p, q, n, lag);
  }
}

}  // namespace kolvi::memops::detail
