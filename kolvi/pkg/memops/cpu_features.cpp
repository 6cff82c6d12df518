/*
 * Collects the CPUID and XCR0 bits into one record, from which the predicates decide what can run.
 * Each wider predicate includes the narrower one, so selectKernels can test from the widest form
 * down and return the first match.
 */
#include "kolvi/pkg/memops/cpu_features.h"

#include <cpuid.h>

namespace kolvi::memops::detail {
namespace {

// XGETBV through inline assembly, so that this file needs no -mxsave.
// REQUIRES: OSXSAVE is set (else the instruction faults).
std::uint64_t xgetbv0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

}  // namespace

CpuFeatures probeCpu() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  f.maxBasicLeaf = __get_cpuid_max(0, nullptr);
  if (f.maxBasicLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    f.osxsave = (ecx & (1u << 27)) != 0;
  }
  // Without OSXSAVE, xcr0 stays 0 and every predicate fails.
  if (f.osxsave) f.xcr0 = xgetbv0();
  if (f.maxBasicLeaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    f.avx2 = (ebx & (1u << 5)) != 0;
    f.avx512f = (ebx & (1u << 16)) != 0;
    f.avx512bw = (ebx & (1u << 30)) != 0;
    f.avx512vbmi = (ecx & (1u << 1)) != 0;
  }
  return f;
}

bool hasAVX2(const CpuFeatures& f) {
  constexpr std::uint64_t kState = kXcr0SSE | kXcr0AVX;
  return f.osxsave && (f.xcr0 & kState) == kState && f.maxBasicLeaf >= 7 && f.avx2;
}

bool hasAVX512F(const CpuFeatures& f) {
  // All five components must be set, mask 0xe6. An xcr0 of 0x07 passes the AVX2 test, but 0x07 &
  // 0xe6 is 0x06, so it fails here.
  constexpr std::uint64_t kState = kXcr0SSE | kXcr0AVX | kXcr0Opmask | kXcr0ZmmHi256 | kXcr0Hi16Zmm;
  return hasAVX2(f) && (f.xcr0 & kState) == kState && f.avx512f;
}

bool hasAVX512F() { return hasAVX512F(probeCpu()); }

bool hasAVX512BW(const CpuFeatures& f) { return hasAVX512F(f) && f.avx512bw; }

bool hasAVX512VBMI(const CpuFeatures& f) { return hasAVX512BW(f) && f.avx512vbmi; }

const KernelSet& selectKernels(const CpuFeatures& f) {
  if (hasAVX512VBMI(f)) return kAVX512VBMI;
  if (hasAVX512BW(f)) return kAVX512BW;
  if (hasAVX512F(f)) return kAVX512;
  if (hasAVX2(f)) return kAVX2;
  // SSE2 needs no test, being part of baseline x86-64.
  return kSSE2;
}

}  // namespace kolvi::memops::detail
