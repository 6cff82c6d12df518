// The runner's time: its clock and its timers, replaced in tests by a clock
// that moves only when told to (testing/fake_clock.h).
#pragma once

#include <functional>
#include <memory>

#include "pkg/task/task.h"

namespace vorerero::task {

// Cancels its timer when destroyed; after that the callback never runs
// again and is not running.
class Timer {
 public:
  virtual ~Timer() = default;
};

// Thread safety: any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Calls fn once when Now() has reached t, on a thread of the clock's; fn
  // must not block.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(TimePoint t, std::function<void()> fn) = 0;
};

// The system clock, with the timers of Context deadlines.
std::shared_ptr<Clock> SystemClock();

}  // namespace vorerero::task
