// Giving the allocator's free memory back once the process goes quiet.
// glibc keeps what a thread frees in that thread's arena (up to eight per
// core) for reuse, and returns to the system only what lies at an arena's
// top: after a burst of requests on many worker threads the arenas hold
// hundreds of MiB that nothing uses. malloc_trim gives the free pages of
// every arena back; it takes each arena's lock in turn, so it runs only once
// the process has been quiet for a whole period after work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vorerero::mem {

// When to trim, from the process's CPU time at each period's end: once
// after every busy stretch, at the first period that used less than quiet.
//
// Thread safety: none; one caller.
class IdleTrimPolicy {
 public:
  explicit IdleTrimPolicy(std::chrono::nanoseconds quiet) : quiet_(quiet) {}

  // cpu: the process's CPU time now. True: trim now.
  bool Tick(std::chrono::nanoseconds cpu);

 private:
  std::chrono::nanoseconds quiet_;
  std::chrono::nanoseconds last_{};
  bool measuring_ = false;  // last_ holds a sample
  bool busy_ = true;        // since the last trim; the start-up counts as work
};

struct Trimmed {
  uint64_t Before = 0, After = 0;  // resident bytes (0: unknown)
};

// Gives the free pages of every arena back now.
Trimmed TrimNow();

// Starts the process's trimmer, one thread, at the first call (later calls
// do nothing): at the end of every period, trims once the process used less
// than quiet of CPU time in it after a busy one; each trim is reported to
// report (on the trimmer's thread).
void StartIdleTrim(std::chrono::seconds period, std::chrono::milliseconds quiet,
                   std::function<void(const Trimmed&)> report);

}  // namespace vorerero::mem
