// What the configuration facade schedules: the deletion of retired backends
// and buckets. It holds this narrow stand-in until those task types exist;
// then it schedules them on the Runner (runner.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace vorerero::task {

struct DeleteRetiredBackendTask {
  UUID BackendID;
  friend bool operator==(const DeleteRetiredBackendTask&, const DeleteRetiredBackendTask&) = default;
};
struct DeleteRetiredVirtualBucketTask {
  std::string BucketID;  // 36-character text
  friend bool operator==(const DeleteRetiredVirtualBucketTask&, const DeleteRetiredVirtualBucketTask&) = default;
};

using Payload = std::variant<DeleteRetiredBackendTask, DeleteRetiredVirtualBucketTask>;

struct RetiredTask {
  Payload payload;
  std::chrono::system_clock::time_point Due;
  std::string Description;
};

// Thread safety: any thread.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Error Schedule(const Context& ctx, RetiredTask t) = 0;
  // Stops the scheduler (the shutdown hook's cancellation).
  virtual void Cancel() = 0;
};

}  // namespace vorerero::task
