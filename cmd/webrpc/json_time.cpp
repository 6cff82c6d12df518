/*
 * Turns UTC time points into text by flooring them to whole seconds, printing those through one
 * shared helper and appending the rest as a fraction.
 */
#include "cmd/webrpc/json_time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vorerero::cmd::webrpc {

namespace {

std::string seconds(std::chrono::sys_seconds s) { return fmt::format("{:%Y-%m-%dT%H:%M:%S}", s); }

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // The clock's epoch counts as unset.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  // Rounds down, so half a second before 1970 gives 23:59:59 and a positive fraction of .5.
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count();
  std::string out = seconds(s);
  if (ns != 0) {
    // The padding keeps the place value: 50 ms is "050000000", trimmed to "05".
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string millisecondTime(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - s).count();
  return fmt::format("{}.{:03d}Z", seconds(s), ms);
}

}  // namespace vorerero::cmd::webrpc
