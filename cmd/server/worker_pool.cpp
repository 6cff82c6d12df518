#include "cmd/server/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

namespace vorerero::cmd {

namespace {

// Waits while *word holds expected, at most timeout (none: no bound); false
// when the time ran out.
bool futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
  long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
  return r == 0 || errno != ETIMEDOUT;
}

void futexWake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

WorkerPool::WorkerPool(size_t maxWorkers, size_t maxQueued, std::chrono::milliseconds idleTimeout)
    : max_(maxWorkers == 0 ? 1 : maxWorkers), maxQueued_(maxQueued), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (auto& slot : idle_) hand(slot, Slot::kStop);
  idle_.clear();
  ended_.wait(lock, [&] { return workers_ == 0; });
}

// The slot's owner may run and end as soon as the state is stored: the
// shared pointer keeps the word alive for the wake.
void WorkerPool::hand(const std::shared_ptr<Slot>& slot, uint32_t state) {
  slot->state.store(state, std::memory_order_release);
  futexWake(slot->state);
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (!idle_.empty()) {
    std::shared_ptr<Slot> slot = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    slot->task = std::move(task);
    hand(slot, Slot::kTask);
    return true;
  }
  if (workers_ >= max_) {
    if (tasks_.size() >= maxQueued_) return false;
    tasks_.push_back(std::move(task));
    return true;
  }
  // A new worker starts with its task in hand: the queue holds only tasks
  // that wait.
  ++workers_;
  lock.unlock();
  std::thread([this, first = std::move(task)]() mutable { run(std::move(first)); }).detach();
  return true;
}

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

void WorkerPool::run(std::function<void()> first) {
  std::function<void()> task = std::move(first);
  auto slot = std::make_shared<Slot>();
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    task();
    task = nullptr;  // what it captured goes before the pool may end
    lock.lock();
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      continue;
    }
    if (stopping_) break;
    slot->state.store(Slot::kWaiting, std::memory_order_relaxed);
    idle_.push_back(slot);
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + idleTimeout_;
    bool timedOut = false;
    while (slot->state.load(std::memory_order_acquire) == Slot::kWaiting) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        timedOut = true;
        break;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                        .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
      (void)futexWait(slot->state, Slot::kWaiting, &ts);
    }
    if (timedOut) {
      lock.lock();
      if (auto it = std::find(idle_.begin(), idle_.end(), slot); it != idle_.end()) {
        idle_.erase(it);
        break;  // nobody took the slot: the worker ends
      }
      lock.unlock();
      // Taken just now: its state comes.
      while (slot->state.load(std::memory_order_acquire) == Slot::kWaiting) {
        (void)futexWait(slot->state, Slot::kWaiting, nullptr);
      }
    }
    if (slot->state.load(std::memory_order_acquire) == Slot::kStop) {
      lock.lock();
      break;
    }
    task = std::move(slot->task);
  }
  // mu_ is held here.
  --workers_;
  if (workers_ == 0) ended_.notify_all();
}

}  // namespace vorerero::cmd
