/*
 * Starts a profile of the running process and returns an object whose Stop writes the result.
 * startProfiler settles the directory first, then picks a branch by type and gives a
 * profilerWrapper two closures, one that stops and one that returns the path. The CPU branch
 * samples from here until Stop, the memory branch does its work at Stop, and the thread types
 * compare a /proc snapshot taken at start with one taken at Stop.
 */
#include "cmd/profiler.h"

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace vorerero::cmd {

namespace {

namespace fs = std::filesystem;

// Per thread: the scheduler counters of /proc/self/task/<tid>.
std::map<std::string, std::string> threadStats() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::string tid = entry.path().filename();
    std::string line, name, stats;
    // A thread can end between the directory listing and this open; the reads then fail and its
    // fields stay empty, and the scan goes on.
    std::ifstream status(entry.path() / "status");
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(5);
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        stats += line + "\n";
      }
    }
    std::ifstream sched(entry.path() / "schedstat");
    std::string runWait;
    std::getline(sched, runWait);
    out[tid] = fmt::format("thread {} {}\n{}schedstat (run ns, wait ns, slices): {}\n", tid, name, stats, runWait);
  }
  return out;
}

void writeThreadStats(const std::string& path, const std::map<std::string, std::string>& before) {
  std::ofstream f(path);
  f << "# per-thread scheduler counts: at start, then at stop\n";
  // A thread that began or ended between the two snapshots appears under one label only.
  for (const auto& [tid, s] : before) f << "start " << s;
  for (const auto& [tid, s] : threadStats()) f << "stop " << s;
}

}  // namespace

Result<std::unique_ptr<dezodProfiler>> startProfiler(const std::string& profilerType, std::string dirPath) {
  if (dirPath.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "profileXXXXXX").string();
    // mkdtemp replaces the X characters in tmpl's own buffer, so tmpl holds the finished name
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Unexpected(errors::Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno)));
    }
    dirPath = tmpl;
  }
  // The joined path is stored by value in the inner closure, so it does not depend on this call's
  // dirPath.
  auto pathOf = [dirPath](const std::string& file) { return [p = (fs::path(dirPath) / file).string()] { return p; }; };

  if (profilerType == "cpu") {
    auto path = pathOf("cpu.pprof");
    if (!ProfilerStart(path().c_str())) return Unexpected(errors::New("cpu profiler could not start"));
    return std::make_unique<profilerWrapper>([] { ProfilerStop(); }, path);
  }
  if (profilerType == "mem") {
    auto path = pathOf("mem.pprof");
    return std::make_unique<profilerWrapper>(
        [path] {
          if (FILE* f = std::fopen(path().c_str(), "w")) {
            (void)::malloc_info(0, f);
            std::fclose(f);
          }
        },
        path);
  }
  static const std::map<std::string, std::string> threadProfiles = {
      {"block", "block.pprof"}, {"mutex", "mutex.pprof"}, {"trace", "trace.out"}};
  if (auto it = threadProfiles.find(profilerType); it != threadProfiles.end()) {
    auto path = pathOf(it->second);
    // before is filled here, while the closure is built; writeThreadStats reads the counters again
    // when Stop runs it.
    return std::make_unique<profilerWrapper>([path, before = threadStats()] { writeThreadStats(path(), before); },
                                             path);
  }
  return Unexpected(errors::New("profiler type unknown"));
}

}  // namespace vorerero::cmd
