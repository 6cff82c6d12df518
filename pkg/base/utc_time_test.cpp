#include "pkg/base/utc_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vorerero {
namespace {

using std::chrono::system_clock;

// The process zone set east of UTC for the test, so that a formatter that
// read it would move every time below by 5:30.
class UTCTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", "XYZ-05:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> old_;
};

TEST_F(UTCTimeTest, FieldsAreUTCInAnEasternZone) {
  const system_clock::time_point t = system_clock::time_point{} + std::chrono::seconds(1893456000);  // 2030-01-01
  struct timeCase {
    system_clock::time_point t;
    bool withFraction;
    const char* want;
  };
  const timeCase cases[] = {
      {t, false, "2030-01-01T00:00:00Z"},
      {t - std::chrono::seconds(1), false, "2029-12-31T23:59:59Z"},
      {t + std::chrono::milliseconds(250), false, "2030-01-01T00:00:00Z"},
      {t + std::chrono::milliseconds(250), true, "2030-01-01T00:00:00.25Z"},
      {t + std::chrono::microseconds(1), true, "2030-01-01T00:00:00.000001Z"},
      {t, true, "2030-01-01T00:00:00Z"},
      {system_clock::time_point{}, false, "1970-01-01T00:00:00Z"},
      // Before the epoch the fraction still rounds down, to the earlier second.
      {system_clock::time_point{} - std::chrono::milliseconds(1), false, "1969-12-31T23:59:59Z"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RFC3339UTC(tc.t, tc.withFraction), tc.want);

  // The local zone really is east of UTC here.
  const std::time_t secs = 1893456000;
  std::tm local{};
  ::localtime_r(&secs, &local);
  EXPECT_EQ(local.tm_hour, 5);
  EXPECT_EQ(UTCDateTime(t + std::chrono::hours(13)), "2030-01-01T13:00:00");
}

}  // namespace
}  // namespace vorerero
