// The persistent task runner as the configuration facade uses it: it
// schedules the deletion of retired backends and buckets. The queue itself
// (claiming, retries, the poller and reaper) arrives with the task queue.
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

struct Task {
  Payload payload;
  std::chrono::system_clock::time_point Due;
  std::string Description;
};

// Thread safety: any thread.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Error Schedule(const Context& ctx, Task t) = 0;
  // Stops the poller and reaper (the shutdown hook's cancellation).
  virtual void Cancel() = 0;
};

}  // namespace vorerero::task
