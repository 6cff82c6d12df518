/*
 * Works out when an object expires from calendar and clock amounts, and holds the one policy
 * system of the process, which setActiveSystem replaces and activeSystem hands out.
 */
#include "pkg/edp/system.h"

#include <atomic>

namespace vorerero::edp {

namespace {
// A local static is built on first use, whatever the order of static initialisation. Callers get
// their own shared_ptr, so a system replaced meanwhile lives until they let go.
std::atomic<std::shared_ptr<System>>& started() {
  static std::atomic<std::shared_ptr<System>> s;
  return s;
}
}  // namespace

const Error ErrNotActive = errors::New("event driven policies service is not active");

std::optional<std::chrono::system_clock::time_point> ExpirationParams::time(
    std::chrono::system_clock::time_point now) const {
  using namespace std::chrono;
  if (Years == 0 && Months == 0 && Days == 0 && Hours == 0 && Minutes == 0) return std::nullopt;
  const sys_days today = floor<days>(now);
  const auto timeOfDay = now - today;
  const year_month_day ymd{today};
  // Months beyond December carry into years; the day of the month is
  // counted from the first, so 31 January plus a month is 3 March.
  const int64_t monthIndex = static_cast<int64_t>(unsigned(ymd.month())) - 1 + Months;
  // 15 December plus 13 months: index 11 + 13 = 24, so two years on and month 0, January.
  const year y = ymd.year() + years(static_cast<int>(Years) + static_cast<int>(monthIndex / 12));
  const month m{static_cast<unsigned>(monthIndex % 12) + 1};
  const sys_days date = sys_days(y / m / 1) + days(unsigned(ymd.day()) - 1) + days(Days);
  return date + timeOfDay + hours(Hours) + minutes(Minutes);
}

Result<std::shared_ptr<System>> activeSystem() {
  std::shared_ptr<System> s = started().load();
  if (!s) return Unexpected(ErrNotActive);
  return s;
}

void setActiveSystem(std::shared_ptr<System> system) { started().store(std::move(system)); }

}  // namespace vorerero::edp
