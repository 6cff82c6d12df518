#include "cmd/server/worker_pool.h"

#include <thread>

namespace vorerero::cmd {

WorkerPool::WorkerPool(size_t maxWorkers, size_t maxQueued, std::chrono::milliseconds idleTimeout)
    : max_(maxWorkers == 0 ? 1 : maxWorkers), maxQueued_(maxQueued), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [&] { return workers_ == 0; });
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Each queued task is already promised to one idle worker.
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    work_.notify_one();
    return true;
  }
  if (workers_ >= max_) {
    // The queue holds tasks beyond those promised to idle workers.
    if (tasks_.size() >= idle_ + maxQueued_) return false;
    tasks_.push_back(std::move(task));
    return true;
  }
  // A new worker starts with its task in hand: the queue holds only tasks
  // that wait.
  ++workers_;
  std::thread([this, first = std::move(task)]() mutable { run(std::move(first)); }).detach();
  return true;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size() > idle_ ? tasks_.size() - idle_ : 0;
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

void WorkerPool::run(std::function<void()> first) {
  first();
  first = nullptr;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it captured goes before the pool may end
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = work_.wait_for(lock, idleTimeout_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --workers_;
  if (workers_ == 0) ended_.notify_all();
}

}  // namespace vorerero::cmd
