/*
 * Splits a clock value into whole UTC days and a remainder and prints both; the RFC 3339 form
 * builds on the plain one.
 */
#include "pkg/base/utc_time.h"

#include <fmt/format.h>

namespace vorerero {

std::string UTCDateTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor keeps the remainder non-negative before 1970: -1 ms gives second -1, which is day -1 at
  // 23:59:59.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string RFC3339UTC(std::chrono::system_clock::time_point t, bool withFraction) {
  using namespace std::chrono;
  std::string out = UTCDateTime(t);
  const auto nanos = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  if (withFraction && nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // 250 ms is "250000000", cut to "25"; nanos is not zero here, so a digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace vorerero
