#include "kolvi/internal/pkg/util/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace kolvi::util {
namespace {

std::vector<std::int64_t> toVector(std::span<const std::int64_t> s) { return {s.begin(), s.end()}; }

TEST(FindTest, FirstMatchOrLength) {
  const std::vector<std::int64_t> list = {4, 7, 7, 1};
  EXPECT_EQ(Find(list, 4), 0);
  EXPECT_EQ(Find(list, 7), 1);
  EXPECT_EQ(Find(list, 1), 3);
  EXPECT_EQ(Find(list, 9), 4);
  EXPECT_EQ(Find({}, 0), 0);
}

TEST(SplitTest, CutsBeforeFirstEntryNotBelowValue) {
  struct Case {
    std::vector<std::int64_t> list;
    std::int64_t value;
    std::vector<std::int64_t> before, rest;
  };
  const std::vector<Case> cases = {
      {{0, 2, 4, 5}, 4, {0, 2}, {4, 5}},  // data indices, then parity indices of k=4
      {{0, 2, 3}, 4, {0, 2, 3}, {}},      // only data chunks lost
      {{4, 5}, 4, {}, {4, 5}},            // only parity chunks lost
      {{1, 3}, 2, {1}, {3}},              // value not in the list
      {{}, 3, {}, {}},
  };
  for (const Case& c : cases) {
    const auto [before, rest] = Split(c.list, c.value);
    EXPECT_EQ(toVector(before), c.before);
    EXPECT_EQ(toVector(rest), c.rest);
  }
}

}  // namespace
}  // namespace kolvi::util
