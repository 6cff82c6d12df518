#include "cmd/webrpc/server_facts.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <thread>

namespace vorerero::cmd::webrpc {

namespace {

// A "Vm...:" line of /proc/self/status in bytes, 0 when absent.
uint64_t procStatusBytes(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

std::string archName(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  if (machine == "i686" || machine == "i386") return "386";
  return std::string(machine);
}

}  // namespace

std::string humanBytes(uint64_t n) {
  if (n < 10) return fmt::format("{} B", n);
  static constexpr std::array<const char*, 7> units = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  size_t e = 0;
  double v = static_cast<double>(n);
  while (e + 1 < units.size() && v >= 1000) {
    v /= 1000;
    ++e;
  }
  // Half up to one decimal, as the text shows it.
  v = std::floor(v * 10 + 0.5) / 10;
  return v < 10 ? fmt::format("{:.1f} {}", v, units[e]) : fmt::format("{:.0f} {}", v, units[e]);
}

std::string memoryText() {
  struct mallinfo2 mi = ::mallinfo2();
  // Live heap: small blocks in use plus the blocks mapped on their own.
  const uint64_t used = mi.uordblks + mi.hblkhd;
  // The allocator keeps no running total of allocations: the peak of the
  // resident set stands for what was allocated over the process's life.
  const uint64_t allocated = procStatusBytes("VmHWM");
  // Heap obtained from the system: the arenas and the mapped blocks.
  const uint64_t obtained = mi.arena + mi.hblkhd;
  return fmt::format("Used: {} | Allocated: {} | Used-Heap: {} | Allocated-Heap: {}", humanBytes(used),
                     humanBytes(allocated), humanBytes(used), humanBytes(obtained));
}

std::string platformText() {
  std::array<char, 256> host{};
  std::string hostName = ::gethostname(host.data(), host.size() - 1) == 0 ? std::string(host.data()) : "";
  struct utsname u {};
  std::string os = "linux", arch;
  if (::uname(&u) == 0) {
    os.clear();
    for (const char* p = u.sysname; *p; ++p) os += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    arch = archName(u.machine);
  }
  return fmt::format("Host: {} | OS: {} | Arch: {}", hostName, os, arch);
}

std::string runtimeText() {
  return fmt::format("Version: g++ {} | CPUs: {}", __VERSION__, std::thread::hardware_concurrency());
}

}  // namespace vorerero::cmd::webrpc
