#include <gtest/gtest.h>

#include <set>

#include "cmd/runtime/dynamic_timeout.h"
#include "cmd/runtime/req_id.h"
#include "cmd/runtime/retry_timer.h"
#include "cmd/runtime/tables.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

void logOutcomes(dynamicTimeout& t, int failures, int successes, std::chrono::nanoseconds took) {
  for (int i = 0; i < failures; ++i) t.LogFailure();
  for (int i = 0; i < successes; ++i) t.LogSuccess(took);
}

TEST(DynamicTimeout, Adjustments) {
  struct Case {
    int failures;
    std::chrono::nanoseconds want;
  };
  // From 10 minutes with a 1-minute minimum and successes of 1 minute.
  std::vector<Case> cases = {
      {0, std::chrono::milliseconds(337500)},  // (600 s + 1.25 x 60 s) / 2
      {1, std::chrono::milliseconds(337500)},
      {2, minutes(10)},
      {5, minutes(10)},
      {6, std::chrono::seconds(750)},
      {16, std::chrono::seconds(750)},
  };

  for (const auto& c : cases) {
    dynamicTimeout t(minutes(10), minutes(1));
    // The 16th outcome is a success unless all failed.
    bool allFailed = c.failures == 16;
    logOutcomes(t, allFailed ? 15 : c.failures, allFailed ? 0 : 15 - c.failures, minutes(1));
    EXPECT_EQ(t.Timeout(), minutes(10)) << "no change before the 16th outcome";
    logOutcomes(t, allFailed ? 1 : 0, allFailed ? 0 : 1, minutes(1));
    EXPECT_EQ(t.Timeout(), c.want) << c.failures << " failures";
  }
}

TEST(DynamicTimeout, NeverBelowTheMinimum) {
  dynamicTimeout t(minutes(10), minutes(10));
  logOutcomes(t, 16, 0, {});
  EXPECT_EQ(t.Timeout(), std::chrono::seconds(750));
  logOutcomes(t, 0, 16, minutes(1));
  EXPECT_EQ(t.Timeout(), minutes(10));
  EXPECT_EQ(objectLockTimeout().Timeout(), minutes(10));
}

TEST(RetryWait, BackOffCapAndJitter) {
  struct Case {
    double jitter;
    int k;
    double r;
    std::chrono::nanoseconds want;
  };
  std::vector<Case> cases = {
      {0, 1, 0.9, seconds(2)},  {0, 2, 0.9, seconds(4)},     {0, 4, 0.5, seconds(16)},
      {0, 5, 0.5, seconds(30)}, {0, 1000, 0.5, seconds(30)}, {0.5, 1, 0.5, std::chrono::milliseconds(1500)},
      {2, 1, 0.5, seconds(1)},  {-1, 1, 0.5, seconds(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(retryWait(seconds(1), seconds(30), c.jitter, c.k, c.r), c.want) << c.k;
}

TEST(RetryTimer, HandsOutAttemptsInOrderAndClosesWhenDone) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = newRetryTimerWithJitter(std::chrono::nanoseconds(1), std::chrono::microseconds(1), 0, ctx);
  for (int want = 0; want < 5; ++want) EXPECT_EQ(ch->Recv(), std::optional<int>(want));
  cancel();
  while (ch->Recv()) {
  }
  EXPECT_EQ(ch->Recv(), std::nullopt);
}

TEST(LockedRandSource, ReseedingRepeatsTheSequence) {
  lockedRandSource s(1);
  int64_t a = s.Int63();
  s.Seed(1);
  EXPECT_EQ(s.Int63(), a);
  EXPECT_GE(a, 0);
  double f = s.Float64();
  EXPECT_TRUE(f >= 0 && f < 1);
}

TEST(WithReqIDFrom, CarriesTheIDOnly) {
  Context dst = Context::Background();
  EXPECT_EQ(WithReqIDFrom(dst, Context::Background()).Value(reqtrace::RequestIDKey), nullptr);
  auto [src, cancel] = Context::WithCancel(Context::WithValue(Context::Background(), reqtrace::RequestIDKey, std::string("ID1")));
  Context got = WithReqIDFrom(dst, src);
  cancel();
  ASSERT_NE(got.Value(reqtrace::RequestIDKey), nullptr);
  EXPECT_EQ(*got.Value(reqtrace::RequestIDKey), "ID1");
  EXPECT_FALSE(got.Done());
}

TEST(Tables, ServerStringAndFailureBuilders) {
  EXPECT_EQ(serverUserAgent, "Vorerero/3.2.6 (windows; amd64)");
  EXPECT_EQ(std::string("Vorerero/") + std::string(kReleaseVersion) + " (windows; amd64)", serverUserAgent);
  uiErr bare = uiErrInvalidCertificate({});
  EXPECT_EQ(bare.msg, "Invalid TLS certificate");
  EXPECT_EQ(bare.action, "Please check your certificate");
  EXPECT_EQ(bare.detail, "");
  EXPECT_EQ(uiErrBackendNotWritable(errors::New("EACCES")).detail, "EACCES");
}

}  // namespace
}  // namespace vorerero::cmd
