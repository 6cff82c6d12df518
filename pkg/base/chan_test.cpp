/*
 * Exercises the channel from one thread and from many, then the semaphore and scope guard.
 * Blocking calls are ended by a peer, by Close or by a 20 ms context.
 */
#include "pkg/base/chan.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/base/sync.h"

namespace vorerero {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ch.Send(i));
  EXPECT_FALSE(ch.TrySend(99));  // full
  ch.Close();
  EXPECT_EQ(ch.Send(4), ErrChanClosed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Recv(), i);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(1));
    sent = true;
  });
  // The pause cannot fail a correct channel, however slow the threads are; it gives a Send that
  // returns too early time to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);  // nobody has received yet
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, ContextEndsBlockedOperations) {
  Chan<int> ch;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  auto [ctx2, cancel2] = Context::WithTimeout(Context::Background(), 20ms);
  // With no receiver, Send queues its value, times out and takes it back before returning the
  // context's error.
  EXPECT_EQ(ch.Send(5, ctx2), ErrDeadlineExceeded);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // the withdrawn value is gone
}

TEST(ChanTest, ManyProducersManyConsumers) {
  Chan<int> ch(4);
  constexpr int kPer = 500;
  std::atomic<long> sum{0};
  WaitGroup producers;
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    producers.Add();
    threads.emplace_back([&] {
      for (int i = 1; i <= kPer; ++i) ASSERT_FALSE(ch.Send(i));
      producers.Done();
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (auto v = ch.Recv()) sum += *v;
    });
  }
  // Close must come after the last Send, which would otherwise fail, and before the joins, since
  // consumers loop until the channel is closed and drained.
  producers.Wait();
  ch.Close();
  for (auto& t : threads) t.join();
  // Each producer sends 1 to 500, which adds up to 125250, so four give 501000; a lost or repeated
  // value changes the sum.
  EXPECT_EQ(sum, 4L * kPer * (kPer + 1) / 2);
}

TEST(SemaphoreTest, AcquireHonoursContext) {
  Semaphore sem(1);
  ASSERT_FALSE(sem.Acquire(Context::Background()));
  EXPECT_FALSE(sem.TryAcquire());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(sem.Acquire(ctx), ErrDeadlineExceeded);
  sem.Release();
  // Succeeds only if the timed-out Acquire did not keep the permit.
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(ScopeGuardTest, RunsUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
  }
  {
    ScopeGuard g([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vorerero
