/*
 * Checks the sampler's mean over three samples, where the last integer division drops a remainder.
 */
#include "pkg/mem/mem.h"

#include <gtest/gtest.h>

namespace vorerero::mem {
namespace {

TEST(Sampler, RunningMeanInIntegers) {
  Sampler s;
  for (uint64_t v : {10u, 20u, 31u}) s.Add(v);
  EXPECT_EQ(s.Current().Mem, 20u);  // 10, (10+20)/2=15, (2*15+31)/3=20
}

}  // namespace
}  // namespace vorerero::mem
