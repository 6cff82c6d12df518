#include "pkg/sys/proc.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorerero::sys {
namespace {

TEST(Proc, CountersGrowWithUse) {
  auto before = ProcessCPUTime();
  ASSERT_TRUE(before) << before.error().Message();
  auto rss = ProcessResidentBytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0u);
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < 400000000; ++i) x = x + i;
  auto after = ProcessCPUTime();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);
}

}  // namespace
}  // namespace vorerero::sys
