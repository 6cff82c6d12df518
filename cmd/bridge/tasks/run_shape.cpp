/*
 * Supplies the pieces a task's run uses to report trouble and come back later. A caught exception
 * goes through panicError to become an ordinary Error, and retryResult logs an error and wraps it
 * with the follow-up task and its due time. The delay functions keep no state: the caller passes
 * in its own count of attempts.
 */
#include "cmd/bridge/tasks/run_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "pkg/task/runner.h"

namespace vorerero::bridge::tasks {

const Error ErrRegistryNotInitialized = errors::New("registry not initialized");

// With a maximum of one hour, attempt 3 gives 8 minutes, while attempt 6 would give 64 and so
// returns the hour.
std::chrono::nanoseconds generateTaskRetryDelay(int64_t attempt, std::chrono::nanoseconds maximum) {
  if (maximum <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const int64_t exponent = std::clamp<int64_t>(attempt, 0, 50);
  // 2^50 minutes overflows nanoseconds: compare in minutes first.
  const int64_t minutes = int64_t{1} << exponent;
  const auto maxMinutes = std::chrono::duration_cast<std::chrono::minutes>(maximum).count();
  if (minutes > maxMinutes) return maximum;
  return std::min<std::chrono::nanoseconds>(std::chrono::minutes(minutes), maximum);
}

std::chrono::nanoseconds linearRetryDelay(int64_t n) {
  constexpr int64_t kMaxSteps = 30;  // 30 × 60 s is the ceiling
  // Clamped before the 1 is added, so the largest n cannot overflow. n = 0 gives 60 s, n = 4 gives
  // 300 s, and 29 or more gives 1800 s.
  const int64_t steps = std::clamp<int64_t>(n, 0, kMaxSteps - 1) + 1;
  return std::chrono::seconds(60) * steps;
}

namespace {
// Lets callers log without testing for null.
class discardLogger final : public Logger {
 public:
  void Debug(std::string_view, const std::vector<LogField>&) override {}
  void Info(std::string_view, const std::vector<LogField>&) override {}
  void Error(std::string_view, const std::vector<LogField>&) override {}
};
}  // namespace

std::shared_ptr<Logger> taskLogger(task::Runner& runner) {
  std::shared_ptr<Logger> log = runner.Logger();
  if (!log) log = std::make_shared<discardLogger>();
  return log;
}

Result<std::shared_ptr<objectregistry::PgRegistry>> requireRegistry() {
  std::shared_ptr<objectregistry::PgRegistry> reg = objectregistry::DefaultRegistry.load();
  if (!reg) return Unexpected(ErrRegistryNotInitialized);
  return reg;
}

task::RunResult retryResult(Logger& log, std::string_view message, const Error& err,
                            std::shared_ptr<task::Task> followUp, std::string description,
                            std::chrono::nanoseconds delay) {
  std::vector<LogField> fields;
  // An empty err leaves the field out, but the entry and the follow-up are still made.
  if (err) fields.emplace_back("error", err.Message());
  fields.emplace_back("retry", true);
  log.Error(message, fields);
  return task::RunResult{
      .Task = std::move(followUp),
      .Description = std::move(description),
      .At = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay),
      .Err = err};
}

Error panicError(const std::exception_ptr& fault) {
  // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers tell a
  // std::exception, which has a message, from anything else.
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return errors::Errorf("panic - {}", e.what());
  } catch (...) {
    return errors::New("panic - unknown fault");
  }
}

}  // namespace vorerero::bridge::tasks
