/*
 * Turns times, header names and queries into and out of their HTTP text. Dates are read by
 * ParseDateFront from fixed columns, which leaves the zone to its caller; ParseDate accepts just
 * GMT there. Queries are split first and decoded after, so an escaped "&" or "=" stays inside its
 * name or value.
 */
#include "pkg/base/http_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vorerero::httptext {

namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding() counts from 0 at Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal number of s[pos, pos+len); false for any other character.
bool digitsAt(std::string_view s, size_t pos, size_t len, int& out) {
  // The caller must have checked that s reaches pos + len.
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormatDate(Time t) {
  // Rounding is downwards, also before 1970: half a second before the epoch becomes 23:59:59 on 31
  // Dec 1969, so the time of day is never negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{secs - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::optional<std::pair<Time, std::string_view>> ParseDateFront(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 " is 26 bytes; a zone follows.
  if (s.size() < 27 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  // The name must be a known one but is not compared with the date's real weekday.
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto mon = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (mon == kMonths.end()) return std::nullopt;
  int d, y, hh, mm, ss;
  if (!digitsAt(s, 5, 2, d) || !digitsAt(s, 12, 4, y) || !digitsAt(s, 17, 2, hh) || !digitsAt(s, 20, 2, mm) ||
      !digitsAt(s, 23, 2, ss)) {
    return std::nullopt;
  }
  // "Feb" is found at index 1 and becomes month 2.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon - kMonths.begin() + 1)}, day{static_cast<unsigned>(d)}};
  // ok() is what refuses 30 Feb or day 00, before sys_days would carry the excess into another
  // date.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return std::pair{Time{sys_days{ymd} + hours{hh} + minutes{mm} + seconds{ss}}, s.substr(26)};
}

std::optional<Time> ParseDate(std::string_view s) {
  auto front = ParseDateFront(s);
  if (!front || front->second != "GMT") return std::nullopt;
  return front->first;
}

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderFieldName(name)) return std::string(name);
  std::string out(name);
  // True at the start and just after a hyphen: in "CONTENT-MD5" the C and the M stay and the other
  // letters are lowered, giving "Content-Md5".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsBlank, size_t* bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "a%4" i is 1 and i + 2 equals the size 3, so offset 1
      // is reported.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        if (bad != nullptr) *bad = i;
        return std::nullopt;
      }
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view rawQuery) {
  Values out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    // Without a "&" amp is npos and substr takes the whole rest; the same holds below for a pair
    // without "=".
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    // A repeated name appends, so "x=1&x=2" keeps both values in order.
    out[*name].push_back(std::move(*value));
  }
  return out;
}

}  // namespace vorerero::httptext
