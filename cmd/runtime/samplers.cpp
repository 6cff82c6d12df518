#include "cmd/runtime/samplers.h"

#include "pkg/cpu/cpu.h"
#include "pkg/mem/mem.h"

namespace vorerero::cmd {

void startSamplers() {
  // Each process sampler starts its task on first use.
  (void)cpu::ProcessSampler();
  (void)mem::ProcessSampler();
}

}  // namespace vorerero::cmd
