// The memory kernels behind Memcpy, Memclr, Memxor and MemxorSources, one
// set per vector form. They are exported only so that tests and the benchmark can call
// each form directly; everything else goes through memops.h.
//
// REQUIRES (all kernels): n >= 0; [dst, dst+n) and [src, src+n) are valid and
// do not overlap; the processor supports the kernel's form (see cpu_features.h).
// Any alignment is accepted. Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace kolvi::memops::detail {

using CopyKernel = void (*)(char* dst, const char* src, std::int64_t n);
using ClearKernel = void (*)(char* dst, std::int64_t n);
// dst[i] = src[0][i] ^ ... ^ src[count-1][i]. REQUIRES: count >= 1.
using SourcesKernel = void (*)(char* dst, const char* const* src, std::int64_t count, std::int64_t n);
// p[i] ^= q[i] ^ p[i-lag] for i = 0..n-1 in ascending order (without the q
// term when q is null), so each byte takes the one lag before it as already
// changed. REQUIRES: lag >= 1; [p-lag, p+n) and [q, q+n) valid, not
// overlapping.
using LaggedKernel = void (*)(char* p, const char* q, std::int64_t n, std::int64_t lag);

// One vector form: its name, block width W and its kernels.
struct KernelSet {
  const char* name;
  std::int64_t width;
  CopyKernel copy;
  ClearKernel clear;
  CopyKernel xorInto;  // dst[i] ^= src[i]
  SourcesKernel xorSources;
  SourcesKernel xorSourcesInto;  // dst[i] ^= src[0][i] ^ ... ^ src[count-1][i]
  LaggedKernel xorLagged;
};

// From these body sizes on, copies and clears bypass the cache; XOR never
// does. Measured with kolvi_bench on the development VM: below them plain
// stores were as fast or faster even for buffers well above the L2 cache, and
// the coder itself works in blocks far below them. No byte depends on it.
inline constexpr std::int64_t kCopyStreamBytes = std::int64_t{8} << 20;
inline constexpr std::int64_t kClearStreamBytes = std::int64_t{32} << 20;

#define KOLVI_DECLARE_KERNELS(form)                                                                    \
  void memcpy##form(char* dst, const char* src, std::int64_t n);                                       \
  void memclr##form(char* dst, std::int64_t n);                                                        \
  void memxor##form(char* dst, const char* src, std::int64_t n);                                       \
  void memxorSources##form(char* dst, const char* const* src, std::int64_t count, std::int64_t n);     \
  void memxorSourcesInto##form(char* dst, const char* const* src, std::int64_t count, std::int64_t n); \
  void memxorLagged##form(char* p, const char* q, std::int64_t n, std::int64_t lag)
KOLVI_DECLARE_KERNELS(SSE2);
KOLVI_DECLARE_KERNELS(AVX2);
KOLVI_DECLARE_KERNELS(AVX512);
KOLVI_DECLARE_KERNELS(AVX512BW);
#undef KOLVI_DECLARE_KERNELS

inline constexpr KernelSet kSSE2{
    "sse2", 16, memcpySSE2, memclrSSE2, memxorSSE2, memxorSourcesSSE2, memxorSourcesIntoSSE2, memxorLaggedSSE2};
inline constexpr KernelSet kAVX2{
    "avx2", 32, memcpyAVX2, memclrAVX2, memxorAVX2, memxorSourcesAVX2, memxorSourcesIntoAVX2, memxorLaggedAVX2};
inline constexpr KernelSet kAVX512{
    "avx512",          64, memcpyAVX512, memclrAVX512, memxorAVX512, memxorSourcesAVX512, memxorSourcesIntoAVX512,
    memxorLaggedAVX512};
// AVX-512 with byte masks (BW): ranges below one vector in one masked step.
inline constexpr KernelSet kAVX512BW{"avx512bw",
                                     64,
                                     memcpyAVX512BW,
                                     memclrAVX512BW,
                                     memxorAVX512BW,
                                     memxorSourcesAVX512BW,
                                     memxorSourcesIntoAVX512BW,
                                     memxorLaggedAVX512BW};
// And byte permutes (VBMI): the lagged XOR keeps short lags in registers.
void memxorLaggedAVX512VBMI(char* p, const char* q, std::int64_t n, std::int64_t lag);
inline constexpr KernelSet kAVX512VBMI{"avx512vbmi",
                                       64,
                                       memcpyAVX512BW,
                                       memclrAVX512BW,
                                       memxorAVX512BW,
                                       memxorSourcesAVX512BW,
                                       memxorSourcesIntoAVX512BW,
                                       memxorLaggedAVX512VBMI};

}  // namespace kolvi::memops::detail
