// The task contract and the records that pass between the runner and the
// task store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace vorerero::task {

using TimePoint = std::chrono::system_clock::time_point;

class Runner;
struct RunResult;

// A persistent background task. A task type is a class whose state travels
// as JSON (nlohmann to_json/from_json found by argument-dependent lookup);
// it is registered in a TypeRegistry under a fixed type id.
//
// Run gets a context that ends 60 s after the run began or when the runner
// is cancelled. It must not throw; one that does is logged and deleted.
class Task {
 public:
  virtual ~Task() = default;
  virtual RunResult Run(const Context& ctx, Runner& runner) = 0;
};

// What Run returns. With a follow-up the same row stays and is rewritten
// with it; without one the task is finished and its row deleted.
struct RunResult {
  std::shared_ptr<task::Task> Task;  // the follow-up, or none
  std::string Description;           // stored for the follow-up
  TimePoint At;                      // when the follow-up is due
  Error Err;                         // failure of this run; logged only
};

using State = int64_t;
inline constexpr State StateWaiting = 0;
inline constexpr State StateInProgress = 1;

// A task row as it passes to and from the store.
struct Info {
  UUID TaskID;
  UUID TypeID;
  std::string Name;
  std::string Description;
  task::State State = StateWaiting;
  TimePoint Timeout;  // the due time
  std::string RequestID;
  std::string Data;  // the task as JSON
};

}  // namespace vorerero::task
