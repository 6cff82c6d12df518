// The context of a task's long reads and writes: not the runner's deadline
// for one run, which would cut large objects short, but one that grows
// with the bytes the run may move, so that a stuck transfer still frees its
// runner slot in time. It carries the run's request id and nothing of its
// cancellation (the copy looks at the run context only between parts).
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "pkg/base/context.h"

namespace vorerero::bridge::tasks {

// 60 s plus one second per started MiB: room for the database steps and a
// transfer of at least 1 MiB/s.
std::chrono::nanoseconds transferTimeout(int64_t bytes);

// A background context with transferTimeout(bytes) that carries runCtx's
// request id; cancelled when the value goes.
struct transferContext {
  transferContext(const Context& runCtx, int64_t bytes);
  ~transferContext() { cancel(); }
  transferContext(const transferContext&) = delete;
  transferContext& operator=(const transferContext&) = delete;

  Context ctx;
  CancelFunc cancel;

 private:
  explicit transferContext(std::pair<Context, CancelFunc> made)
      : ctx(std::move(made.first)), cancel(std::move(made.second)) {}
};

}  // namespace vorerero::bridge::tasks
