#include "cmd/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vorerero::cmd {
namespace {

TEST(WorkerPool, GrowsToItsBoundThenRefuses) {
  WorkerPool pool(2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocked = [&] {
    gate.wait();
    ++ran;
  };
  EXPECT_TRUE(pool.TrySubmit(blocked));
  EXPECT_TRUE(pool.TrySubmit(blocked));
  // Both workers busy: a third task is refused, not queued.
  EXPECT_FALSE(pool.TrySubmit(blocked));
  EXPECT_EQ(pool.Workers(), 2u);
  release.set_value();
  while (ran.load() < 2) std::this_thread::yield();
}

// Past its workers the pool queues up to its bound, in order, and refuses
// beyond it; no thread is started for a queued task.
TEST(WorkerPool, QueuesPastItsWorkersUpToTheBound) {
  WorkerPool pool(1, 2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  auto task = [&](int i) {
    return [&, i] {
      gate.wait();
      std::lock_guard lock(mu);
      order.push_back(i);
    };
  };
  EXPECT_TRUE(pool.TrySubmit(task(0)));
  EXPECT_TRUE(pool.TrySubmit(task(1)));
  EXPECT_TRUE(pool.TrySubmit(task(2)));
  EXPECT_FALSE(pool.TrySubmit(task(3)));
  EXPECT_EQ(pool.Workers(), 1u);
  EXPECT_EQ(pool.Queued(), 2u);
  release.set_value();
  for (int i = 0; i < 1000 && pool.Queued() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Once the queue has drained there is room again.
  EXPECT_TRUE(pool.TrySubmit(task(4)));
  for (;;) {
    std::lock_guard lock(mu);
    if (order.size() == 4) break;
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4}));
}

TEST(WorkerPool, IdleWorkersEnd) {
  WorkerPool pool(4, 0, std::chrono::milliseconds(50));
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    // A worker counts as busy until its task has returned, just after it
    // fulfilled the promise; give it that moment rather than fail.
    bool submitted = false;
    for (int tries = 0; tries < 1000 && !submitted; ++tries) {
      submitted = pool.TrySubmit([&] { done.set_value(); });
      if (!submitted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(submitted);
    done.get_future().wait();
  }
  for (int i = 0; i < 100 && pool.Workers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.Workers(), 0u);
}

// Tasks handed to idle workers from several threads while workers time
// out and end (an idle timeout of a millisecond): each task runs exactly
// once, none is lost between a worker's time-out and its hand-off.
TEST(WorkerPool, EveryTaskRunsOnceWhileIdleWorkersEnd) {
  constexpr int kSubmitters = 4;
  constexpr int kEach = 2000;
  constexpr size_t kTasks = size_t{kSubmitters} * kEach;
  std::vector<std::atomic<int>> runs(kTasks);
  {
    WorkerPool pool(3, kTasks, std::chrono::milliseconds(1));
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) {
          const size_t n = (static_cast<size_t>(s) * kEach) + static_cast<size_t>(i);
          ASSERT_TRUE(pool.TrySubmit([&runs, n] { runs[n].fetch_add(1); }));
          // Now and then a pause long enough for idle workers to end.
          if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    for (auto& t : submitters) t.join();
  }  // the destructor waits for queued and running tasks
  for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
}

}  // namespace
}  // namespace vorerero::cmd
