// The task runner's limits that the configuration file's cache settings
// give: "cache.taskBacklogLimit", the unfinished due tasks past which a
// write that leaves background work waits, and "cache.taskBacklogWait", how
// long it waits before it is refused with SlowDown (a duration text).
#pragma once

#include "pkg/base/error.h"
#include "pkg/properties/properties.h"
#include "pkg/task/runner.h"

namespace vorerero::bridge {

// The runner's times with the backlog bound of p (the runner's defaults for
// what p leaves out), or the first value that does not parse or is out of
// range.
Result<task::RunnerTimes> RunnerTimesFrom(const properties::Properties& p);

}  // namespace vorerero::bridge
