/*
 * Converts between RFC 3339 text and an instant in UTC seconds that keeps its offset beside it.
 * Parsing reads fields at fixed positions, then an optional fraction and a required zone, and
 * subtracts the offset; formatting adds the offset back before splitting the seconds into calendar
 * fields. The SQL form uses the same split without the offset, so its text is in UTC.
 */
#include "pkg/edp/rfc3339.h"

#include <fmt/format.h>

#include <chrono>

namespace vorerero::edp {

namespace {

// Parses exactly n digits at text[pos].
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

struct civil {
  int year;
  unsigned month, day, hour, minute, second;
};

civil toCivil(int64_t unixSeconds) {
  using namespace std::chrono;
  // Rounds down for times before 1970 so that rest stays within 0 to 86399. For -1 the day is -1
  // and rest is 86399, which is 1969-12-31 23:59:59.
  const int64_t dayCount = unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
  const int64_t rest = unixSeconds - dayCount * 86400;
  const year_month_day ymd{sys_days(days(dayCount))};
  return {int(ymd.year()),       unsigned(ymd.month()),      unsigned(ymd.day()),
          unsigned(rest / 3600), unsigned(rest % 3600 / 60), unsigned(rest % 60)};
}

}  // namespace

std::optional<DocumentTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  // The digit checks must come first: seconds found at 17 and 18 prove the text has at least 19
  // characters, which keeps the separator indexes in range.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, which keeps nanos below 1,000,000,000.
      if (n < 9) nanos = nanos * 10 + uint32_t(s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times to 500,000,000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t local =
      int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + int64_t(*h) * 3600 + int64_t(*mi) * 60 + *se;
  return DocumentTime{.UnixSeconds = local - offset, .Nanos = nanos, .OffsetSeconds = offset};
}

std::string FormatRFC3339(const DocumentTime& t) {
  const civil c = toCivil(t.UnixSeconds + t.OffsetSeconds);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (t.Nanos != 0) {
    std::string frac = fmt::format("{:09}", t.Nanos);
    // Nanos is not zero here, so at least one digit is left: 500000000 becomes "5".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (t.OffsetSeconds == 0) return out + "Z";
  const int32_t a = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", t.OffsetSeconds < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

std::string FormatSQLTimestamp(const DocumentTime& t) {
  const civil c = toCivil(t.UnixSeconds);
  // The division cuts off rather than rounds, so 999,999,999 ns gives .999999 and never carries
  // into the seconds.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     t.Nanos / 1000);
}

}  // namespace vorerero::edp
