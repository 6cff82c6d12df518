#include "cmd/logger/line_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace vorerero::logger {
namespace {

// A consumer held in its first line: the queue fills behind it, and lines
// past its capacity are dropped and counted while Push never waits.
TEST(LineQueue, FullQueueDropsAndCountsWithoutWaiting) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::string> got;
  {
    LineQueue q(3, [&](const std::string& l) {
      if (started.fetch_add(1) == 0) released.wait();
      std::lock_guard lock(mu);
      got.push_back(l);
    });
    q.Push("first");
    while (started.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) q.Push("line" + std::to_string(i));
    EXPECT_EQ(q.Dropped(), 7u);
    release.set_value();
    while (started.load() < 4) std::this_thread::yield();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "line0", "line1", "line2"}));
}

// What the consumer logs itself does not come back to it.
TEST(LineQueue, ConsumerOwnLinesAreIgnored) {
  std::atomic<int> seen{0};
  LineQueue* self = nullptr;
  std::promise<void> done;
  LineQueue q(8, [&](const std::string& l) {
    seen.fetch_add(1);
    self->Push("echo of " + l);
    if (l == "last") done.set_value();
  });
  self = &q;
  q.Push("one");
  q.Push("last");
  done.get_future().wait();
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(q.Dropped(), 0u);
}

}  // namespace
}  // namespace vorerero::logger
