// Background workers of the coder and the cache client. They run on a
// process-wide set of reusable threads: a piece of work takes an idle thread
// when there is one and starts a thread only when every thread is busy, so
// steady load creates none (work may block on the network or on other work,
// which a fixed-size pool could deadlock on). A thread idle for a while ends.
#pragma once

#include <cstdint>
#include <functional>

namespace tarnel {

// Number of workers started by Go that have not ended yet.
int64_t LiveWorkers();
// Threads the workers have ever started (for tests that count them).
int64_t WorkerThreadsStarted();
// Pieces of work ever given to the workers (for tests that count them).
int64_t WorkGiven();

namespace detail {
// Runs fn on a worker thread.
void Go(std::function<void()> fn);

// Runs fn(i) for every i < n at once, the last on the calling thread, and
// waits for all.
void ForEach(size_t n, const std::function<void(size_t)>& fn);
}  // namespace detail

}  // namespace tarnel
