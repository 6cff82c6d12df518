/*
 * Reads further figures of the process and the machine: most come from text files under /proc, the
 * descriptor limit from getrlimit. The thread count and the start time share one parser of
 * /proc/self/stat, and sizes and ticks are turned into bytes and wall-clock time. Nothing is kept
 * between calls. A source that cannot be read is an error, except that a missing socket table
 * counts as empty.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/sys/proc.h"

namespace vorerero::sys {

namespace {

// The fields of /proc/self/stat after the command name; fields[0] is the
// state (field 3).
Result<std::vector<std::string>> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return Unexpected(errors::New("cannot read /proc/self/stat"));
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> out;
  // An entry's index is its field number less 3, so field 20 is at index 17.
  for (std::string f; fields >> f;) out.push_back(f);
  // Index 19 is the highest the callers use; with this check they index without one of their own.
  if (out.size() < 20) return Unexpected(errors::New("cannot parse /proc/self/stat"));
  return out;
}

// Counts a directory's entries whose names do not start with a dot, which leaves out "." and "..".
// The ok flag tells an empty directory from one that did not open, as both return 0.
uint64_t countDir(const std::string& path, bool* ok) {
  DIR* d = ::opendir(path.c_str());
  *ok = d != nullptr;
  if (d == nullptr) return 0;
  uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

Result<uint64_t> ProcessVirtualBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0;
  if (!(in >> size)) return Unexpected(errors::New("cannot read /proc/self/statm"));
  // The kernel counts in pages: 1000 pages of 4096 bytes are 4096000 bytes.
  return size * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

Result<uint64_t> MachineMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  // Takes three words a pass, so it relies on MemTotal standing before any line that has no unit.
  while (in >> key >> kib >> unit) {
    if (key == "MemTotal:") return kib * 1024;
  }
  return Unexpected(errors::New("cannot read /proc/meminfo"));
}

Result<uint64_t> ProcessThreads() {
  VORERERO_TRY(auto f, statFields());
  return std::stoull(f[17]);  // field 20
}

Result<std::chrono::system_clock::time_point> ProcessStartTime() {
  VORERERO_TRY(auto f, statFields());
  uint64_t startTicks = std::stoull(f[19]);  // field 22
  std::ifstream in("/proc/stat");
  std::string key;
  uint64_t btime = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) btime = std::stoull(line.substr(6));
  }
  // Zero means that no btime line was found.
  if (btime == 0) return Unexpected(errors::New("cannot read the boot time from /proc/stat"));
  long ticks = ::sysconf(_SC_CLK_TCK);
  // Start ticks count from boot: 12345 ticks at 100 per second are 123.45 s, added to the boot
  // time below.
  auto sinceBoot = std::chrono::nanoseconds(static_cast<int64_t>(startTicks * 1000000000ULL / ticks));
  return std::chrono::system_clock::time_point(std::chrono::seconds(btime)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot);
}

Result<uint64_t> ProcessOpenFDs() {
  bool ok = false;
  uint64_t n = countDir("/proc/self/fd", &ok);
  if (!ok) return Unexpected(errors::New("cannot list /proc/self/fd"));
  // The listing's own descriptor is one of them.
  return n > 0 ? n - 1 : 0;
}

Result<uint64_t> ProcessMaxFDs() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Unexpected(errors::New("cannot read the descriptor limit"));
  // This is the soft limit, the one the kernel enforces.
  return static_cast<uint64_t>(lim.rlim_cur);
}

Result<uint64_t> ProcessConnections(std::string_view procRoot) {
  std::string root(procRoot);
  // A set, so a socket held through two duplicated descriptors is one entry.
  std::unordered_set<uint64_t> inodes;
  DIR* d = ::opendir((root + "/fd").c_str());
  if (d == nullptr) return Unexpected(errors::New("cannot list " + root + "/fd"));
  char target[128];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = root + "/fd/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A descriptor may be closed between the listing and this call; it is passed over, not an
    // error.
    if (n <= 0) continue;
    std::string_view t(target, static_cast<size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[111]" has 12
    // characters, so 3 are kept, "111".
    inodes.insert(std::stoull(std::string(t.substr(8, t.size() - 9))));
  }
  ::closedir(d);
  uint64_t count = 0;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(root + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string f;
      for (int i = 0; i < 9 && fields >> f; ++i) {
      }
      uint64_t inode = 0;
      // Rows with inode 0, such as connections in TIME_WAIT, belong to no descriptor.
      if (fields >> inode && inode != 0 && inodes.count(inode) > 0) ++count;
    }
  }
  return count;
}

}  // namespace vorerero::sys
