#pragma once

#include <memory>

#include "pkg/task/scheduler.h"

namespace vorerero::task {

// Keeps scheduled retirements in memory and runs none, until the
// retirement task types run on the task queue.
std::shared_ptr<Scheduler> NewMemoryScheduler();

}  // namespace vorerero::task
