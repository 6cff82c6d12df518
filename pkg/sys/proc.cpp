/*
 * Reads the process's CPU time and resident memory from /proc; both functions open their source
 * afresh on each call and keep no state.
 */
#include "pkg/sys/proc.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vorerero::sys {

Result<std::chrono::nanoseconds> ProcessCPUTime() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields start after
  // the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return Unexpected(errors::New("cannot read /proc/self/stat"));
  std::istringstream fields(text.substr(close + 1));
  std::string skip;
  // Skipping the eleven fields 3 to 13 leaves utime (14) and stime (15) as the next two reads.
  for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return Unexpected(errors::New("cannot parse /proc/self/stat"));
  long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps fractions of a second: 250 ticks at 100 per second give
  // 2500000000 ns.
  return std::chrono::nanoseconds((utime + stime) * 1000000000LL / ticks);
}

Result<uint64_t> ProcessResidentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // A file that did not open fails here too.
  if (!(in >> size >> resident)) return Unexpected(errors::New("cannot read /proc/self/statm"));
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace vorerero::sys
