/*
 * Checks that reseeding restarts the sequence, that draws keep to their ranges, and that several
 * threads can draw from the shared source at once.
 */
#include "cmd/locked_rand_source.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorerero::cmd {
namespace {

TEST(LockedRandSource, SeedRepeatsTheSequenceAndDrawsStayInRange) {
  lockedRandSource a(42);
  std::vector<int64_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(a.Int63());
  // Construction with 42 and Seed(42) leave the engine in the same state, so the first eight draws
  // repeat.
  a.Seed(42);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.Int63(), first[i]);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(a.Int63(), 0);
    double f = a.Float64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

TEST(LockedRandSource, ConcurrentDrawsFromTheSharedSource) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) (void)sharedRandomSource().Float64();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LT(sharedRandomSource().Float64(), 1.0);
}

}  // namespace
}  // namespace vorerero::cmd
