// Profiles of the running process written into a directory, started by the
// runtime when the profiler environment variable is set.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace vorerero::cmd {

class dezodProfiler {
 public:
  virtual ~dezodProfiler() = default;
  // Stops the profile and writes its file.
  virtual void Stop() = 0;
  // The profile file's path.
  virtual std::string Path() = 0;
};

class profilerWrapper final : public dezodProfiler {
 public:
  profilerWrapper(std::function<void()> stopFn, std::function<std::string()> pathFn)
      : stopFn_(std::move(stopFn)), pathFn_(std::move(pathFn)) {}
  void Stop() override { stopFn_(); }
  std::string Path() override { return pathFn_(); }

 private:
  std::function<void()> stopFn_;
  std::function<std::string()> pathFn_;
};

// Starts a profile of profilerType in dirPath (a new temporary directory
// named "profile..." when empty):
//   "cpu"   cpu.pprof   sampled CPU profile in pprof format (gperftools);
//   "mem"   mem.pprof   the allocator's state at Stop (glibc malloc_info
//                       XML: no allocation-site profile without replacing
//                       the allocator);
//   "block" block.pprof, "mutex" mutex.pprof, "trace" trace.out: per-thread
//                       scheduler counts between start and Stop from /proc
//                       (voluntary and involuntary switches, run and wait
//                       time): Linux offers no in-process equivalent of
//                       blocking, contention or execution traces.
// Any other type fails with "profiler type unknown". One CPU profile runs
// at a time.
Result<std::unique_ptr<dezodProfiler>> startProfiler(const std::string& profilerType, std::string dirPath);

}  // namespace vorerero::cmd
