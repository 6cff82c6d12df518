#include "tarnel/pkg/tarnel/worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/base/sync.h"

namespace tarnel {
namespace {

std::atomic<int64_t> liveWorkers{0};
std::atomic<int64_t> threadsStarted{0};
std::atomic<int64_t> workGiven{0};

// How long an idle thread waits for work before it ends.
constexpr auto kIdleLife = std::chrono::seconds(30);

// Never destroyed: its threads are detached and may outlive main's return.
class workerSet {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ > queue_.size() - 1) {
      cv_.notify_one();
      return;
    }
    lock.unlock();
    threadsStarted.fetch_add(1);
    std::thread([this] { loop(); }).detach();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, kIdleLife, [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // captured state goes before the worker counts as ended
      lock.lock();
      // Counted as ended only once idle again (in the same hold of the
      // lock): work submitted after LiveWorkers reached 0 finds this thread.
      liveWorkers.fetch_sub(1);
    }
  }

  std::mutex mu_;  // guards queue_ and idle_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting in loop
};

workerSet& workers() {
  static auto* set = new workerSet;
  return *set;
}

}  // namespace

int64_t LiveWorkers() { return liveWorkers.load(); }
int64_t WorkerThreadsStarted() { return threadsStarted.load(); }
int64_t WorkGiven() { return workGiven.load(); }

namespace detail {

void Go(std::function<void()> fn) {
  workGiven.fetch_add(1, std::memory_order_relaxed);
  liveWorkers.fetch_add(1);
  workers().submit(std::move(fn));
}

void ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  vorerero::WaitGroup wg;
  wg.Add(static_cast<int64_t>(n - 1));
  for (size_t i = 0; i + 1 < n; ++i) {
    Go([&fn, &wg, i] {
      fn(i);
      wg.Done();
    });
  }
  fn(n - 1);
  wg.Wait();
}

}  // namespace detail
}  // namespace tarnel
