/*
 * Exercises cancellation, deadlines, callbacks and values through the public handle, and reads the
 * count of pending deadlines to see what the timer still holds. Cancelling runs callbacks on the
 * calling thread, so most effects can be checked as soon as the cancel function returns. Only a
 * deadline that fires by itself needs a wait.
 */
#include "pkg/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace vorerero {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_EQ(parent.Err(), ErrCanceled);
}

TEST(ContextTest, ChildCreatedUnderCancelledParentIsDone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  // The parent is already done, so the callback that links the child to it runs inside WithCancel,
  // and the child is done before it is returned.
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineFiresAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  // Ten seconds is only an upper bound; the wait ends when the 20 ms deadline fires, and true
  // means done rather than timed out.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);

  // A child cannot extend its parent's deadline.
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  // The child copies its parent's deadline first, and one an hour from now is not earlier, so the
  // copy stays.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
}

TEST(ContextTest, DeadlinesUseTheMonotonicClock) {
  static_assert(Context::Clock::is_steady);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  ASSERT_TRUE(ctx.Deadline());
  auto left = *ctx.Deadline() - std::chrono::steady_clock::now();
  EXPECT_GT(left, 59min);
  EXPECT_LE(left, 1h);
}

TEST(ContextTest, CancelledOrDroppedContextLeavesTheDeadlineTimerAtOnce) {
  // The timer is shared by the whole process, so counts are compared with this starting value and
  // not with zero.
  const size_t before = context::detail::PendingDeadlines();
  {
    std::vector<std::pair<Context, CancelFunc>> live;
    for (int i = 0; i < 1000; ++i) live.push_back(Context::WithTimeout(Context::Background(), 1h));
    EXPECT_EQ(context::detail::PendingDeadlines(), before + 1000);
    // The vector still holds the contexts here, so it is the cancel, not their destruction, that
    // removes the entries.
    for (auto& [ctx, cancel] : live) cancel();
    EXPECT_EQ(context::detail::PendingDeadlines(), before) << "cancelled";
  }
  {
    // The cancel function holds only a weak reference, so leaving the scope destroys the shared
    // state, whose destructor removes the entry.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    EXPECT_EQ(context::detail::PendingDeadlines(), before + 1);
  }
  EXPECT_EQ(context::detail::PendingDeadlines(), before) << "dropped without a cancel";

  // Also when only an ancestor is cancelled.
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(context::detail::PendingDeadlines(), before + 1);
  cancel_parent();
  EXPECT_EQ(context::detail::PendingDeadlines(), before) << "ancestor cancelled";
}

TEST(ContextTest, ThrowingCallbackNeitherSkipsOthersNorWedgesUnregistration) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  // Callbacks run in order of registration, so this one throws before the counting one gets its
  // turn.
  auto thrower = ctx.OnDone([] { throw std::runtime_error("callback failed"); });
  auto other = std::make_shared<OnDoneRegistration>(ctx.OnDone([&] { ++ran; }));
  EXPECT_THROW(cancel(), std::runtime_error);
  EXPECT_EQ(ran, 1);

  // Dropping a registration on another thread must not wait for a callback
  // run that ended with the throw. On failure the thread stays blocked.
  std::promise<void> dropped;
  auto done = dropped.get_future();
  // Another thread is needed because unregistering on the thread that ran the callbacks never
  // waits. It is detached so that a blocked one fails the timed wait below instead of hanging a
  // join.
  std::thread([other, p = std::move(dropped)]() mutable {
    other->Reset();
    p.set_value();
  }).detach();
  other.reset();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "unregistration wedged";
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeUnregistered) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, dropped{0};
  // The registration must be kept in a variable; dropping it at once would remove the callback
  // before the cancel.
  auto keep = ctx.OnDone([&] { ++ran; });
  {
    auto drop = ctx.OnDone([&] { ++dropped; });
  }
  std::thread t([c = cancel] { c(); });
  t.join();
  // A second cancel finds the error already set and returns, so the count stays at one.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already done: runs at once
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  // A key is identified by its address, so the two keys stay distinct whatever their types.
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  Context a = Context::WithValue(Context::Background(), kName, std::string("outer"));
  auto [b, cancel] = Context::WithCancel(a);
  Context c = Context::WithValue(b, kName, std::string("inner"));
  ASSERT_NE(b.Value(kName), nullptr);
  // The inner value sits in a new node below b, and lookups only walk towards the root, so b still
  // finds the outer one.
  EXPECT_EQ(*b.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(c.Value(kOther), nullptr);
  cancel();
  EXPECT_TRUE(c.Done());  // value contexts share their parent's cancellation
}

}  // namespace
}  // namespace vorerero
