#include "cmd/bridge/tasks/transfer_context.h"

#include <algorithm>

#include "cmd/runtime/req_id.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::bridge::tasks {

std::chrono::nanoseconds transferTimeout(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  // Bounded so that the sum cannot overflow: 2^30 seconds is far beyond any
  // object.
  const int64_t mebibytes = std::clamp<int64_t>((std::max<int64_t>(bytes, 0) + kMiB - 1) / kMiB, 0, int64_t{1} << 30);
  return std::chrono::seconds(60) + std::chrono::seconds(mebibytes);
}

namespace {

// The run's request id and its mark as a task's run (so that what the run
// schedules is written as the runner's bookkeeping, see task::kTaskRunKey).
Context runValues(const Context& runCtx) {
  Context base = cmd::WithReqIDFrom(Context::Background(), runCtx);
  if (const bool* inRun = runCtx.Value(task::kTaskRunKey)) base = Context::WithValue(base, task::kTaskRunKey, *inRun);
  return base;
}

}  // namespace

transferContext::transferContext(const Context& runCtx, int64_t bytes)
    : transferContext(Context::WithTimeout(runValues(runCtx), transferTimeout(bytes))) {}

}  // namespace vorerero::bridge::tasks
