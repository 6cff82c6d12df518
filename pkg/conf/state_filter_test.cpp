/*
 * Runs one table of state lists through both expansion functions, which must agree on every result
 * and differ only in their error value. The cases also fix that duplicates are kept, that "Active"
 * and "" are unknown words, and that "*" does not excuse a bad word beside it.
 */
#include "pkg/conf/state_filter.h"

#include <gtest/gtest.h>

#include "pkg/conf/errors.h"

namespace vorerero::conf {
namespace {

TEST(StateFilterTest, Expansion) {
  const States all = {"embryonic", "active", "retired"};
  struct Case {
    States in;
    States want;
    bool invalid;
  } cases[] = {
      {{}, {"active"}, false},
      {{"*"}, all, false},
      {{"active", "*"}, all, false},
      {{"retired", "retired"}, {"retired", "retired"}, false},
      {{"embryonic"}, {"embryonic"}, false},
      {{"deleted"}, {}, true},
      {{""}, {}, true},
      {{"Active"}, {}, true},
      {{"*", "bogus"}, {}, true},
  };
  for (const Case& c : cases) {
    auto regions = detail::expandVirtualRegionStates(c.in);
    auto buckets = detail::expandVirtualBucketStates(c.in);
    if (c.invalid) {
      EXPECT_EQ(regions.error(), ErrVirtualRegionStateInvalid);
      EXPECT_EQ(buckets.error(), ErrVirtualBucketStateInvalid);
    } else {
      EXPECT_EQ(regions.value(), c.want);
      EXPECT_EQ(buckets.value(), c.want);
    }
  }
}

}  // namespace
}  // namespace vorerero::conf
