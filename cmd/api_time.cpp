#include "cmd/api_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vorerero::cmd {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct civil {
  year_month_day ymd;
  hh_mm_ss<milliseconds> tod;
  weekday wd;
};

civil split(system_clock::time_point t) {
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  return {year_month_day{day}, hh_mm_ss<milliseconds>{ms - day}, weekday{day}};
}

bool readInt(std::string_view s, int& out) {
  out = 0;
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string ISO8601Millis(system_clock::time_point t) {
  civil c = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(c.ymd.year()),
                     static_cast<unsigned>(c.ymd.month()), static_cast<unsigned>(c.ymd.day()), c.tod.hours().count(),
                     c.tod.minutes().count(), c.tod.seconds().count(), c.tod.subseconds().count());
}

std::string HTTPDate(system_clock::time_point t) {
  civil c = split(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[c.wd.c_encoding()],
                     static_cast<unsigned>(c.ymd.day()), kMonths[static_cast<unsigned>(c.ymd.month()) - 1],
                     static_cast<int>(c.ymd.year()), c.tod.hours().count(), c.tod.minutes().count(),
                     c.tod.seconds().count());
}

std::optional<system_clock::time_point> parseHTTPDate(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto dayName = std::find(kDays.begin(), kDays.end(), s.substr(0, 3));
  auto mon = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  int d, y, hh, mm, ss;
  if (dayName == kDays.end() || mon == kMonths.end() || !readInt(s.substr(5, 2), d) || !readInt(s.substr(12, 4), y) ||
      !readInt(s.substr(17, 2), hh) || !readInt(s.substr(20, 2), mm) || !readInt(s.substr(23, 2), ss)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon - kMonths.begin() + 1)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace vorerero::cmd
