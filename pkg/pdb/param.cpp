#include "pkg/pdb/param.h"

#include <ctime>

#include <fmt/format.h>

namespace vorerero::pdb {

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

Param::Param(double v) : value_(fmt::format("{}", v)) {}

}  // namespace vorerero::pdb
