// What every Run of the bridge's task types shares: the registry check,
// the retry follow-up and its delays, and the recovery of an unexpected
// fault as a retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/task/task.h"

namespace vorerero::bridge::tasks {

// n + 1, saturating: a retry counter only grows.
inline int64_t raisedCounter(int64_t n) { return n < INT64_MAX ? n + 1 : n; }

// "registry not initialized"
extern const Error ErrRegistryNotInitialized;

// 2^attempt minutes (the exponent at most 50), at most maximum; saturates,
// never negative. An attempt below 0 counts as 0.
std::chrono::nanoseconds generateTaskRetryDelay(int64_t attempt, std::chrono::nanoseconds maximum);

// 60 s × (n+1), at most 30 min: the delay of the Delete Segment and Copy
// Segment Instance retries after n earlier ones.
std::chrono::nanoseconds linearRetryDelay(int64_t n);
// The fixed delay of the Delete Segment Instance and Process WBC retries.
inline constexpr std::chrono::nanoseconds kFixedRetryDelay = std::chrono::seconds(60);

// The runner's logger; one that drops every entry when it has none.
std::shared_ptr<Logger> taskLogger(task::Runner& runner);

// The process's registry, or ErrRegistryNotInitialized.
Result<std::shared_ptr<objectregistry::PgRegistry>> requireRegistry();

// A retry follow-up: logs message at error level with the fields error
// (when err is set) and retry = true; followUp is the task with its raised
// counter, due now + delay, carrying err.
task::RunResult retryResult(Logger& log, std::string_view message, const Error& err,
                            std::shared_ptr<task::Task> followUp, std::string description,
                            std::chrono::nanoseconds delay);

// "panic - <what>" for the exception being handled. Call only from a catch
// block.
Error panicError(const std::exception_ptr& fault);

// Runs body; an exception it throws becomes the retry of
// retry(panicError(...)), in place of any result being built.
template <class Body, class Retry>
task::RunResult recoverFault(Body&& body, Retry&& retry) {
  try {
    return body();
  } catch (...) {
    return retry(panicError(std::current_exception()));
  }
}

}  // namespace vorerero::bridge::tasks
