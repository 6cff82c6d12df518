// The nine memory kernels behind Memcpy, Memclr and Memxor, one set per
// vector form. They are exported only so that tests and the benchmark can call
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

// One vector form: its name, block width W and its three kernels.
struct KernelSet {
  const char* name;
  std::int64_t width;
  CopyKernel copy;
  ClearKernel clear;
  CopyKernel xorInto;  // dst[i] ^= src[i]
};

void memcpySSE2(char* dst, const char* src, std::int64_t n);
void memclrSSE2(char* dst, std::int64_t n);
void memxorSSE2(char* dst, const char* src, std::int64_t n);

void memcpyAVX2(char* dst, const char* src, std::int64_t n);
void memclrAVX2(char* dst, std::int64_t n);
void memxorAVX2(char* dst, const char* src, std::int64_t n);

void memcpyAVX512(char* dst, const char* src, std::int64_t n);
void memclrAVX512(char* dst, std::int64_t n);
void memxorAVX512(char* dst, const char* src, std::int64_t n);

inline constexpr KernelSet kSSE2{"sse2", 16, memcpySSE2, memclrSSE2, memxorSSE2};
inline constexpr KernelSet kAVX2{"avx2", 32, memcpyAVX2, memclrAVX2, memxorAVX2};
inline constexpr KernelSet kAVX512{"avx512", 64, memcpyAVX512, memclrAVX512, memxorAVX512};

}  // namespace kolvi::memops::detail
