// Threads for requests: a task runs at once on an idle worker or on a new
// one up to maxWorkers; past that it waits in a queue of at most maxQueued
// tasks, and past the queue TrySubmit refuses it. Workers idle for
// idleTimeout end, so the pool shrinks back after a burst.
//
// A task for an idle worker is handed to that worker alone (the one idle
// the shortest time, its cache still warm) and wakes it on a word of its
// own: the woken thread takes no lock that the submitter or the other
// workers hold.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
  // An idle worker's mailbox. state: kWaiting, then kTask (task set) or
  // kStop, written by whoever took the slot off the idle list.
  struct Slot {
    static constexpr uint32_t kWaiting = 0;
    static constexpr uint32_t kTask = 1;
    static constexpr uint32_t kStop = 2;
    std::atomic<uint32_t> state{kWaiting};
    std::function<void()> task;
  };
  static void hand(const std::shared_ptr<Slot>& slot, uint32_t state);
  void run(std::function<void()> first);

  const size_t max_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idleTimeout_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<Slot>> idle_;  // the most recently idle last
  size_t workers_ = 0;
  bool stopping_ = false;
};

}  // namespace vorerero::cmd
