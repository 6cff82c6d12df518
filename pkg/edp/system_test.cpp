/*
 * Checks the expiry arithmetic against fixed dates in UTC, and that no policy system is active by
 * default.
 */
#include "pkg/edp/system.h"

#include <gtest/gtest.h>

namespace vorerero::edp {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min);
}

TEST(ExpirationParams, AddsCalendarAmountsAndRollsOverShortMonths) {
  struct Case {
    std::string name;
    ExpirationParams p;
    sys_seconds now;
    std::optional<sys_seconds> want;
  };
  // The last case by steps: 30 December 23:30 plus 2 days is 1 January 23:30, plus 25 hours is 3
  // January 00:30, plus 61 minutes is 01:31.
  std::vector<Case> cases = {
      {"nothing set", {}, at(2026, 1, 31), std::nullopt},
      {"a month after the 31st of January", {.Months = 1}, at(2026, 1, 31, 8), at(2026, 3, 3, 8)},
      {"13 months cross a year", {.Months = 13}, at(2026, 12, 15), at(2028, 1, 15)},
      {"a leap day plus a year", {.Years = 1}, at(2024, 2, 29), at(2025, 3, 1)},
      {"days, hours and minutes",
       {.Days = 2, .Hours = 25, .Minutes = 61},
       at(2026, 12, 30, 23, 30),
       at(2027, 1, 3, 1, 31)},
  };
  for (const auto& c : cases) {
    auto got = c.p.time(c.now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

// Holds only while nothing earlier in the same process has called setActiveSystem.
TEST(ActiveSystem, NotActiveUntilASystemIsInstalled) {
  auto none = activeSystem();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNotActive);
}

}  // namespace
}  // namespace vorerero::edp
