#include "cmd/bridge/runner_times.h"

#include "pkg/base/duration.h"
#include "pkg/properties/decode.h"

namespace vorerero::bridge {

Result<task::RunnerTimes> RunnerTimesFrom(const properties::Properties& p) {
  task::RunnerTimes times;
  VORERERO_TRY(times.BacklogLimit, properties::Int64(p, "cache.taskBacklogLimit", task::kBacklogLimit));
  if (times.BacklogLimit < 1) return Unexpected(errors::New("cache.taskBacklogLimit must be at least 1"));
  VORERERO_TRY(std::string wait, properties::String(p, "cache.taskBacklogWait", "1s"));
  auto parsed = ParseDuration(wait);
  // Bounded above so that the writer's deadline cannot overflow the clock;
  // a client gives up on a request long before.
  if (!parsed || *parsed < std::chrono::nanoseconds(0) || *parsed > std::chrono::minutes(10)) {
    return Unexpected(errors::Errorf("cache.taskBacklogWait must be a duration from 0s to 10m, not \"{}\"", wait));
  }
  times.BacklogWait = *parsed;
  return times;
}

}  // namespace vorerero::bridge
