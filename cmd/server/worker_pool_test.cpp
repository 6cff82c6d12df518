#include "cmd/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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

TEST(WorkerPool, IdleWorkersEnd) {
  WorkerPool pool(4, std::chrono::milliseconds(50));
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

}  // namespace
}  // namespace vorerero::cmd
