#include "kolvi/pkg/memops/memops.h"

#include "kolvi/pkg/memops/cpu_features.h"

namespace kolvi::memops::detail {

constinit KernelSet activeKernels = kSSE2;

namespace {

// Runs once, during static initialisation, so no call pays for the test.
[[maybe_unused]] const bool kSelected = [] {
  activeKernels = selectKernels(probeCpu());
  return true;
}();

}  // namespace
}  // namespace kolvi::memops::detail
