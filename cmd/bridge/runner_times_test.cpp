/*
 * Feeds short configuration texts through properties::Parse into RunnerTimesFrom and compares
 * either the two backlog values or the exact error message. One table drives both outcomes: a row
 * with an error text expects a refusal, a row without one expects values. The wait is tried at
 * both ends of its range, 0 and 10m, and outside them.
 */
#include "cmd/bridge/runner_times.h"

#include <gtest/gtest.h>

namespace vorerero::bridge {
namespace {

using namespace std::chrono_literals;

TEST(RunnerTimesFrom, TheBacklogBoundFromTheCacheSettings) {
  struct Case {
    const char* name;
    const char* lines;
    int64_t wantLimit;
    std::chrono::nanoseconds wantWait;
    const char* wantError;  // empty: valid
  };
  // 2000000h is 7.2e18 ns, which still fits a signed 64-bit count, so the 10m bound has to refuse
  // it even where the parser accepts it.
  const Case cases[] = {
      {"unset", "", task::kBacklogLimit, task::kBacklogWait, ""},
      {"both given", "cache.taskBacklogLimit = 200\ncache.taskBacklogWait = 250ms\n", 200, 250ms, ""},
      {"refused at once", "cache.taskBacklogWait = 0\n", task::kBacklogLimit, 0s, ""},
      {"zero limit", "cache.taskBacklogLimit = 0\n", 0, 0s, "cache.taskBacklogLimit must be at least 1"},
      {"limit not a number", "cache.taskBacklogLimit = many\n", 0, 0s,
       "cache.taskBacklogLimit: invalid integer \"many\""},
      {"malformed wait", "cache.taskBacklogWait = soon\n", 0, 0s,
       "cache.taskBacklogWait must be a duration from 0s to 10m, not \"soon\""},
      {"negative wait", "cache.taskBacklogWait = -1s\n", 0, 0s,
       "cache.taskBacklogWait must be a duration from 0s to 10m, not \"-1s\""},
      {"longest wait", "cache.taskBacklogWait = 10m\n", task::kBacklogLimit, 10min, ""},
      {"wait past any client", "cache.taskBacklogWait = 2000000h\n", 0, 0s,
       "cache.taskBacklogWait must be a duration from 0s to 10m, not \"2000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = properties::Parse(c.lines);
    ASSERT_TRUE(p) << p.error().Message();
    auto times = RunnerTimesFrom(*p);
    // Rows with an error end here: times holds no value, and their wantLimit and wantWait are only
    // fillers.
    if (*c.wantError != '\0') {
      ASSERT_FALSE(times);
      EXPECT_EQ(times.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(times) << times.error().Message();
    EXPECT_EQ(times->BacklogLimit, c.wantLimit);
    EXPECT_EQ(times->BacklogWait, c.wantWait);
    EXPECT_EQ(times->PollLimit, task::RunnerTimes{}.PollLimit);  // the rest as the runner's defaults
  }
}

}  // namespace
}  // namespace vorerero::bridge
