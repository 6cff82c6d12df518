#include "pkg/mem/idle_trim.h"

#include <malloc.h>

#include <mutex>
#include <thread>

#include "pkg/sys/proc.h"

namespace vorerero::mem {

bool IdleTrimPolicy::Tick(std::chrono::nanoseconds cpu) {
  const std::chrono::nanoseconds used = cpu - last_;
  last_ = cpu;
  if (!measuring_) {  // no period measured yet
    measuring_ = true;
    return false;
  }
  if (used >= quiet_) {
    busy_ = true;
    return false;
  }
  if (!busy_) return false;  // given back already; nothing was freed since
  busy_ = false;
  return true;
}

Trimmed TrimNow() {
  Trimmed t;
  t.Before = sys::ProcessResidentBytes().value_or(0);
  (void)malloc_trim(0);  // whether anything was returned: the figures say it
  t.After = sys::ProcessResidentBytes().value_or(0);
  return t;
}

void StartIdleTrim(std::chrono::seconds period, std::chrono::milliseconds quiet,
                   std::function<void(const Trimmed&)> report) {
  static std::once_flag started;
  std::call_once(started, [&] {
    // Lives with the process: nothing waits for it at exit.
    std::thread([period, quiet, report = std::move(report)] {
      IdleTrimPolicy policy(quiet);
      for (;;) {
        auto cpu = sys::ProcessCPUTime();
        if (cpu && policy.Tick(*cpu)) {
          const Trimmed t = TrimNow();
          if (report) report(t);
        }
        std::this_thread::sleep_for(period);
      }
    }).detach();
  });
}

}  // namespace vorerero::mem
