/*
 * Checks how full and partial batches of outcomes move the time-out, and that a retry timer counts
 * attempts from 0 until its context is cancelled.
 */
#include "cmd/fs/dynamic_timeout.h"

#include <gtest/gtest.h>

#include "cmd/retry_timer.h"

namespace vorerero::cmd {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(DynamicTimeoutTest, AdjustsEverySixteenOutcomes) {
  struct Case {
    int failures;
    int successes;
    std::chrono::nanoseconds success;
    std::chrono::nanoseconds want;
  };
  // Failures and successes add up to 16 in each case, which makes exactly one adjustment. The
  // cases straddle the upper threshold: 5/16 is 0.3125 and changes nothing, 6/16 is 0.375 and
  // lengthens the time-out. In the last, 1/16 is 0.0625 and the mean of 20 minutes gives 1500
  // seconds.
  const Case cases[] = {
      {16, 0, {}, std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(750))},  // 10 min * 1.25
      {5, 11, minutes(1), minutes(10)},                                                 // 2 to 5 failures: unchanged
      {6, 10, minutes(1), std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(750))},
      {0, 16, minutes(1), minutes(10)},  // (10 + 1.25) / 2 is below the minimum
      {1, 15, minutes(20), std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(1050))},  // (600+1500)/2
  };
  for (const Case& c : cases) {
    dynamicTimeout t(minutes(10), minutes(10));
    for (int i = 0; i < c.successes; ++i) t.LogSuccess(c.success);
    for (int i = 0; i < c.failures; ++i) t.LogFailure();
    EXPECT_EQ(t.Timeout(), c.want) << c.failures << " failures";
  }
}

TEST(DynamicTimeoutTest, FifteenOutcomesChangeNothing) {
  dynamicTimeout t(minutes(10), minutes(10));
  for (int i = 0; i < 15; ++i) t.LogFailure();
  EXPECT_EQ(t.Timeout(), minutes(10));
  // The sixteenth failure completes the batch: 600 seconds times 1.25 is 750.
  t.LogFailure();
  EXPECT_EQ(t.Timeout(), seconds(750));
  // 16 successes of a minute each: max(10, (12.5 + 1.25) / 2) = 10 minutes.
  for (int i = 0; i < 16; ++i) t.LogSuccess(minutes(1));
  EXPECT_EQ(t.Timeout(), minutes(10));
}

TEST(RetryTimerTest, AttemptsUntilDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Microsecond delays keep the five attempts quick.
  auto timer = newRetryTimerWithJitter(std::chrono::microseconds(1), std::chrono::microseconds(8), 2.0, ctx);
  for (int64_t want = 0; want < 5; ++want) EXPECT_EQ(timer.Next(), want);
  cancel();
  EXPECT_EQ(timer.Next(), std::nullopt);
}

}  // namespace
}  // namespace vorerero::cmd
