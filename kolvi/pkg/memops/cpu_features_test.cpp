/*
 * Checks how a kernel set is picked from processor features. A table of hand-made feature records
 * goes through selectKernels, and the name of the returned set is compared with the expected one,
 * so those cases do not depend on the host. A separate test probes the real processor and checks
 * only that its fields agree.
 */
#include "kolvi/pkg/memops/cpu_features.h"

#include <gtest/gtest.h>

#include <string>

namespace kolvi::memops::detail {
namespace {

constexpr std::uint64_t kAvxState = kXcr0SSE | kXcr0AVX | 1;  // bit 0 (x87) is always set
// Rows clear single bits of this mask: without the opmask or Hi16 bit, the expected form falls to
// avx2, not sse2.
constexpr std::uint64_t kZmmState = kAvxState | kXcr0Opmask | kXcr0ZmmHi256 | kXcr0Hi16Zmm;

struct SelectCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  // Rows may leave out trailing flags, which then count as false.
  CpuFeatures features;
  const char* form;
};

class SelectKernelsTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectKernelsTest, ChoosesWidestFormThatCpuAndOsSupport) {
  // Compares the text, not the pointers.
  EXPECT_STREQ(selectKernels(GetParam().features).name, GetParam().form);
}

// Fields: maxBasicLeaf, osxsave, xcr0, avx2, avx512f, avx512bw, avx512vbmi.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectKernelsTest,
    ::testing::Values(
        SelectCase{"Everything", {13, true, kZmmState, true, true, true, true}, "avx512vbmi"},
        SelectCase{"ByteMasksWithoutPermutes", {13, true, kZmmState, true, true, true}, "avx512bw"},
        SelectCase{"PermutesWithoutByteMasks", {13, true, kZmmState, true, true, false, true}, "avx512"},
        SelectCase{"PermutesButOsSavesOnlyYmm", {13, true, kAvxState, true, true, true, true}, "avx2"},
        SelectCase{"Avx512WithoutByteMasks", {13, true, kZmmState, true, true}, "avx512"},
        SelectCase{"ByteMasksButOsSavesOnlyYmm", {13, true, kAvxState, true, true, true}, "avx2"},
        SelectCase{"ByteMasksWithoutFoundation", {13, true, kZmmState, true, false, true}, "avx2"},
        SelectCase{"Avx512CpuButOsSavesOnlyYmm", {13, true, kAvxState, true, true}, "avx2"},
        SelectCase{"Avx512CpuWithoutOpmaskState", {13, true, kZmmState & ~kXcr0Opmask, true, true}, "avx2"},
        SelectCase{"Avx512CpuWithoutHi16ZmmState", {13, true, kZmmState & ~kXcr0Hi16Zmm, true, true}, "avx2"},
        SelectCase{"Avx512WithoutAvx2Bit", {13, true, kZmmState, false, true}, "sse2"},
        SelectCase{"Avx2Only", {13, true, kAvxState, true, false}, "avx2"},
        SelectCase{"Avx2CpuButOsSavesNoYmm", {13, true, kXcr0SSE | 1, true, true}, "sse2"},
        SelectCase{"NoOsxsave", {13, false, 0, true, true}, "sse2"},
        SelectCase{"Leaf7Absent", {6, true, kZmmState, true, true}, "sse2"},
        SelectCase{"Nothing", {1, false, 0, false, false}, "sse2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeCpuTest, XcrBitsAreReadOnlyWithOsxsave) {
  const CpuFeatures f = probeCpu();
  if (f.osxsave) {
    // x87 state is architecturally always enabled when XSAVE is.
    EXPECT_NE(f.xcr0 & 1u, 0u);
  } else {
    // XGETBV faults when OSXSAVE is off, so there is no mask to read.
    EXPECT_EQ(f.xcr0, 0u);
  }
}

}  // namespace
}  // namespace kolvi::memops::detail
