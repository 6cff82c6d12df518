// The context of a long read or write of a task: not the runner's deadline
// for one run, which would cut large objects short, but one that grows
// with the object's size, so that a stuck transfer still frees its runner
// slot in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "pkg/base/context.h"

namespace vorerero::bridge::tasks {

// 60 s plus one second per started MiB: room for a transfer of at least
// 1 MiB/s.
std::chrono::nanoseconds transferTimeout(int64_t size);

// A background context with transferTimeout(size) that carries runCtx's
// request id.
std::pair<Context, CancelFunc> transferContext(const Context& runCtx, int64_t size);

}  // namespace vorerero::bridge::tasks
