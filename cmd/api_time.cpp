/*
 * Splits a time point into a calendar day and a time of day, and prints both as UTC text.
 */
#include "cmd/api_time.h"

#include <fmt/format.h>

namespace vorerero::cmd {

using namespace std::chrono;

std::string ISO8601Millis(system_clock::time_point t) {
  auto ms = floor<milliseconds>(t);
  // Flooring keeps the time of day non-negative before 1970: -1 ms gives 1969-12-31T23:59:59.999Z.
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> tod{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

}  // namespace vorerero::cmd
