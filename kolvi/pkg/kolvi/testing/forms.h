// Test helpers: the vector forms of the memory kernels this machine runs,
// and a scope that makes the process's entry points use one of them.
#pragma once

#include <vector>

#include "kolvi/pkg/memops/cpu_features.h"
#include "kolvi/pkg/memops/kernels.h"
#include "kolvi/pkg/memops/memops.h"

namespace kolvi::testing {

// Every form the processor and operating system support, narrowest first.
inline std::vector<const memops::detail::KernelSet*> UsableForms() {
  namespace d = memops::detail;
  const d::CpuFeatures f = d::probeCpu();
  std::vector<const d::KernelSet*> forms = {&d::kSSE2};
  if (d::hasAVX2(f)) forms.push_back(&d::kAVX2);
  if (d::hasAVX512F(f)) forms.push_back(&d::kAVX512);
  if (d::hasAVX512BW(f)) forms.push_back(&d::kAVX512BW);
  if (d::hasAVX512VBMI(f)) forms.push_back(&d::kAVX512VBMI);
  return forms;
}

// Memcpy, Memclr, Memxor, the many-source and the lagged XOR run on `set`
// for the scope's lifetime. Tests only: nothing else may change the chosen form, and
// no other thread may be using the kernels meanwhile.
class ForcedForm {
 public:
  explicit ForcedForm(const memops::detail::KernelSet& set) : saved_(memops::detail::activeKernels) {
    memops::detail::activeKernels = set;
  }
  ~ForcedForm() { memops::detail::activeKernels = saved_; }
  ForcedForm(const ForcedForm&) = delete;
  ForcedForm& operator=(const ForcedForm&) = delete;

 private:
  memops::detail::KernelSet saved_;
};

}  // namespace kolvi::testing
