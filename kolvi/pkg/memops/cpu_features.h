// Which vector forms of the memory kernels this processor and operating
// system can run.
//
// A form is usable only when the processor reports its instructions (CPUID)
// and the operating system saves the matching register state on a context
// switch (XCR0, read with XGETBV); a CPUID bit alone is not enough, since a
// kernel or hypervisor may leave the wide registers disabled.
#pragma once

#include <cstdint>

#include "kolvi/pkg/memops/kernels.h"

namespace kolvi::memops::detail {

// XCR0 state components.
inline constexpr std::uint64_t kXcr0SSE = 1u << 1;
inline constexpr std::uint64_t kXcr0AVX = 1u << 2;
inline constexpr std::uint64_t kXcr0Opmask = 1u << 5;
inline constexpr std::uint64_t kXcr0ZmmHi256 = 1u << 6;
inline constexpr std::uint64_t kXcr0Hi16Zmm = 1u << 7;

// The raw bits the choice depends on.
struct CpuFeatures {
  std::uint32_t maxBasicLeaf = 0;  // CPUID leaf 0, EAX
  bool osxsave = false;            // CPUID leaf 1, ECX bit 27
  std::uint64_t xcr0 = 0;          // XGETBV(0); 0 when osxsave is false
  bool avx2 = false;               // CPUID leaf 7.0, EBX bit 5
  bool avx512f = false;            // CPUID leaf 7.0, EBX bit 16
  bool avx512bw = false;           // CPUID leaf 7.0, EBX bit 30
  bool avx512vbmi = false;         // CPUID leaf 7.0, ECX bit 1
};

// Reads the features of the running processor.
CpuFeatures probeCpu();

// AVX2 instructions and the 256-bit state are both available.
bool hasAVX2(const CpuFeatures& f);
// AVX-512 Foundation and the 512-bit state (opmask, upper ZMM halves, ZMM16-31)
// are available, as are the AVX2 conditions (the AVX-512 kernels are compiled
// for a target that includes AVX2).
bool hasAVX512F(const CpuFeatures& f);
bool hasAVX512F();
// The AVX-512 conditions and the byte-mask (BW) instructions.
bool hasAVX512BW(const CpuFeatures& f);
// The byte-mask conditions and the byte permutes (VBMI).
bool hasAVX512VBMI(const CpuFeatures& f);

// The widest usable form: AVX-512 with byte masks and permutes, else with
// byte masks, else AVX-512, else AVX2, else SSE2.
const KernelSet& selectKernels(const CpuFeatures& f);

}  // namespace kolvi::memops::detail
