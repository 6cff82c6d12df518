#include "pkg/mem/idle_trim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "pkg/sys/proc.h"

namespace vorerero::mem {
namespace {

using namespace std::chrono_literals;

// CPU time used per period, and whether the period's end trims.
TEST(IdleTrimPolicyTest, TrimsOnceAfterEveryBusyStretch) {
  struct Step {
    std::chrono::milliseconds used;
    bool trims;
  };
  const std::vector<Step> steps = {
      {0ms, false},                    // the first sample only starts the count
      {5ms, true},                     // quiet after the start-up
      {5ms, false},                    // still quiet: given back already
      {900ms, false}, {400ms, false},  // busy
      {99ms, true},                    // quiet again
      {0ms, false},   {100ms, false},  // busy at the bound
      {1ms, true},
  };
  IdleTrimPolicy policy(100ms);
  std::chrono::nanoseconds cpu = 10s;
  for (size_t i = 0; i < steps.size(); ++i) {
    cpu += steps[i].used;
    EXPECT_EQ(policy.Tick(cpu), steps[i].trims) << "step " << i;
  }
}

// What threads freed between blocks still in use stays resident (only an
// arena's top goes back on free) until a trim gives it back.
TEST(IdleTrimTest, TheFreeMemoryOfThreadArenasGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in its own quarantine, out of malloc_trim's reach";
#endif
  constexpr size_t kThreads = 4, kBlocks = 1500, kBlock = 16 << 10;  // 96 MiB
  std::vector<std::vector<void*>> pins(kThreads);
  const uint64_t start = sys::ProcessResidentBytes().value_or(0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pins, t] {
      std::vector<void*> blocks;
      for (size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kBlock));
        std::memset(blocks.back(), 1, kBlock);
        pins[t].push_back(std::malloc(64));  // a small block still in use after each
      }
      for (void* b : blocks) std::free(b);
    });
  }
  for (auto& t : threads) t.join();
  const Trimmed trimmed = TrimNow();
  for (auto& ps : pins) {
    for (void* p : ps) std::free(p);
  }
  ASSERT_GT(trimmed.Before, 0u);
  constexpr uint64_t kHeld = uint64_t{kThreads} * kBlocks * kBlock;
  EXPECT_GT(trimmed.Before, start + kHeld / 2) << "the freed blocks did not stay resident";
  EXPECT_LT(trimmed.After, trimmed.Before - kHeld / 2) << "the trim gave back too little";
}

}  // namespace
}  // namespace vorerero::mem
