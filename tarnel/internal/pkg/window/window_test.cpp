/*
 * Checks the window with real threads: waiting and release by Move, release by Cancel, and
 * cancellation on overflow. Short sleeps give a faulty window time to let a waiter through too
 * early; a correct one passes whatever the timing.
 */
#include "tarnel/internal/pkg/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace tarnel::window {
namespace {

using namespace std::chrono_literals;

TEST(WindowTest, OpenStripesPassAtOnceAndOneBeyondWaitsForMove) {
  Window w(5);
  for (int64_t n = 0; n < 5; ++n) EXPECT_FALSE(w.WaitFor(n)) << n;

  std::atomic<bool> moved{false};
  std::atomic<bool> returnedBeforeMove{false};
  std::thread waiter([&] {
    EXPECT_FALSE(w.WaitFor(5));
    if (!moved.load()) returnedBeforeMove = true;
  });
  std::this_thread::sleep_for(20ms);  // gives a window that does not wait the chance to return early
  // Set before Move, so a waiter that Move releases cannot still read false and be taken for an
  // early return.
  moved = true;
  auto seq = w.Move(1);
  waiter.join();
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(*seq, 1);
  EXPECT_FALSE(returnedBeforeMove.load());
  EXPECT_EQ(w.WaitFor(0), ErrPassed);
}

TEST(WindowTest, OneMoveWakesEveryWaiterAndThoseStillBeyondWaitAgain) {
  Window w(2);
  std::vector<std::atomic<bool>> done(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      EXPECT_FALSE(w.WaitFor(2 + i));  // stripes 2, 3, 4
      done[i] = true;
    });
  }
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(w.Move(1).has_value());  // opens 2 only
  waiters[0].join();
  std::this_thread::sleep_for(20ms);  // a woken waiter for 3 or 4 that did not wait again would finish now
  EXPECT_FALSE(done[1].load());
  EXPECT_FALSE(done[2].load());
  ASSERT_TRUE(w.Move(2).has_value());  // opens 3 and 4
  waiters[1].join();
  waiters[2].join();
  EXPECT_TRUE(done[1].load() && done[2].load());
}

TEST(WindowTest, CancelReleasesWaitersAndIsFinal) {
  Window w(1);
  std::vector<std::thread> waiters;
  std::atomic<int> canceled{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // Stripes 3 to 6 all lie beyond a window of size 1. Cancel may run before or after a thread
      // begins to wait; both orders must give ErrCanceled, so no sleep is needed.
      if (w.WaitFor(3 + i) == ErrCanceled) ++canceled;
    });
  }
  w.Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(canceled.load(), 4);
  auto moved = w.Move(1);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), ErrCanceled);
  w.Cancel();
  EXPECT_EQ(w.WaitFor(0), ErrCanceled);
}

TEST(WindowTest, MovePastTheLargestSeqWrapsAndCancels) {
  Window w(5);
  // With size 5 the upper end is now max - 5, which still fits; the next step would put seq at max
  // - 2 and the end at max + 3.
  ASSERT_TRUE(w.Move(std::numeric_limits<int64_t>::max() - 10).has_value());
  auto moved = w.Move(8);  // seq fits, seq + size does not
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), ErrWrapped);
  // Stripe 0 lies far below the old seq, so ErrPassed here would mean that the window was not
  // cancelled.
  EXPECT_EQ(w.WaitFor(0), ErrCanceled);
}

}  // namespace
}  // namespace tarnel::window
