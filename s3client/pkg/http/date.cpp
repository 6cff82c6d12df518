#include "s3client/pkg/http/date.h"

#include <fmt/format.h>

#include <ctime>

namespace s3client::http {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string FormatHTTPDate(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

vorerero::Result<Time> ParseHTTPDate(std::string_view text) {
  auto fail = [&] {
    return vorerero::Unexpected(
        vorerero::errors::Errorf("parsing time \"{}\" as \"Mon, 02 Jan 2006 15:04:05 GMT\": cannot parse", text));
  };
  // "Mon, 02 Jan 2006 15:04:05 GMT": fixed length 29.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return fail();
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int day, year, hh, mm, ss;
  if (!num(5, 2, day) || text[7] != ' ' || text[11] != ' ' || !num(12, 4, year) || text[16] != ' ' || !num(17, 2, hh) ||
      text[19] != ':' || !num(20, 2, mm) || text[22] != ':' || !num(23, 2, ss)) {
    return fail();
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) mon = i;
  }
  bool dayName = false;
  for (const char* d : kDays) dayName = dayName || text.substr(0, 3) == d;
  if (mon < 0 || !dayName || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return fail();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return fail();
  return Time(sys_days(ymd).time_since_epoch() + hours(hh) + minutes(mm) + seconds(ss));
}

}  // namespace s3client::http
