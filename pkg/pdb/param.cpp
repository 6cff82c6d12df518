/*
 * Builds the text forms of times, floating-point numbers and arrays that Param's constructors
 * bind.
 */
#include "pkg/pdb/param.h"

#include <fmt/format.h>

#include <ctime>

namespace vorerero::pdb {

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so micros stays within 0 to 999999 before 1970 too: -0.25 s
  // gives secs -1 and micros 750000.
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

Param::Param(double v) : value_(fmt::format("{}", v)) {}

namespace detail {

std::string ArrayLiteral(const std::vector<Param>& elements) {
  std::string out = "{";
  for (const Param& e : elements) {
    // A size above 1 means an element already follows the brace: a, NULL and b give
    // {"a",NULL,"b"}.
    if (out.size() > 1) out.push_back(',');
    if (e.IsNull()) {
      out += "NULL";
      continue;
    }
    // Every element quoted: then only '"' and '\\' need escaping, and an
    // element "NULL" stays a string.
    out.push_back('"');
    for (char c : *e.Value()) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

}  // namespace detail

}  // namespace vorerero::pdb
