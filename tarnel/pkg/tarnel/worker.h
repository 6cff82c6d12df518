// Background workers of the coder and the cache client: detached threads,
// counted so that tests and diagnostics can see that none is left behind.
#pragma once

#include <cstdint>
#include <functional>

namespace tarnel {

// Number of workers started by Go that have not ended yet.
int64_t LiveWorkers();

namespace detail {
// Runs fn on a new detached thread.
void Go(std::function<void()> fn);
}  // namespace detail

}  // namespace tarnel
