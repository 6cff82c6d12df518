// Threads for requests: a task runs at once on an idle worker or on a new
// one up to maxWorkers; past that it waits in a queue of at most maxQueued
// tasks, and past the queue TrySubmit refuses it. Workers idle for
// idleTimeout end, so the pool shrinks back after a burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vorerero::cmd {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxWorkers, size_t maxQueued = 0,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~WorkerPool();  // waits for running and queued tasks
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when every worker is busy, the pool is at its bound and the queue
  // is full.
  bool TrySubmit(std::function<void()> task);
  size_t Workers() const;
  // Tasks waiting for a worker.
  size_t Queued() const;

 private:
  void run(std::function<void()> first);

  const size_t max_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vorerero::cmd
