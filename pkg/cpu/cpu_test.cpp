/*
 * Checks the load arithmetic on fixed inputs, without measuring real CPU time.
 */
#include "pkg/cpu/cpu.h"

#include <gtest/gtest.h>

namespace vorerero::cpu {
namespace {

using std::chrono::milliseconds;

TEST(LoadOf, PercentRoundedToFourPlaces) {
  Load l = loadOf({milliseconds(100), milliseconds(50), std::chrono::microseconds(12345)}, milliseconds(200));
  EXPECT_DOUBLE_EQ(l.Max, 50);
  EXPECT_DOUBLE_EQ(l.Min, 6.17);   // 0.061725 -> 0.0617
  EXPECT_DOUBLE_EQ(l.Avg, 27.06);  // 0.270575 -> 0.2706
}

TEST(Sampler, RunningFigures) {
  Sampler s;
  s.Add({.Avg = 10, .Max = 20, .Min = 5});
  s.Add({.Avg = 30, .Max = 15, .Min = 2});
  s.Add({.Avg = 20, .Max = 40, .Min = 3});
  // The average is (10 + 30 + 20) / 3 = 20; the maximum comes from the third load and the minimum
  // from the second.
  Load l = s.Current();
  EXPECT_DOUBLE_EQ(l.Avg, 20);
  EXPECT_DOUBLE_EQ(l.Max, 40);
  EXPECT_DOUBLE_EQ(l.Min, 2);
}

}  // namespace
}  // namespace vorerero::cpu
