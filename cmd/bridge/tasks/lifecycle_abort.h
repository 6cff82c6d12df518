// The lifecycle rule the system carries out: every ten minutes one task,
// shared by every server on the database (a unique type), aborts the
// multipart uploads that an enabled rule of an active bucket finds too old.
// The aborts take the client's path on the write-back cache (registry
// layer over the cache router), so the registry entry and the stored parts
// go together.
//
//   RegisterLifecycleTaskTypes(*types);  // process initialisation, first
//   ScheduleLifecycleTasks(ctx, *runner); // after the runner started
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "pkg/lifecycle/config.h"
#include "pkg/task/runner.h"
#include "pkg/task/task.h"
#include "pkg/task/type_registry.h"

namespace vorerero::bridge::tasks {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kAbortUploadsTaskName = "Lifecycle: Abort Uploads";
inline constexpr std::string_view kAbortUploadsTaskType = "bcbba7eb-3509-4fc8-ae10-a2e005dc54bc";
inline constexpr std::string_view kAbortUploadsDescription = "Abort incomplete multipart uploads";
inline constexpr std::chrono::seconds kAbortUploadsFirstDelay{10};
inline constexpr std::chrono::minutes kAbortUploadsPeriod{10};
inline constexpr int kAbortUploadsPage = 1000;

// Times read from the runner's clock. The walk has no deadline (the
// runner's 60 s do not limit it) but ends between two aborts once the
// runner stops.
struct AbortIncompleteMultipartUploadsTask final : task::Task {
  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
};

void to_json(nlohmann::ordered_json& j, const AbortIncompleteMultipartUploadsTask& t);
void from_json(const nlohmann::json& j, AbortIncompleteMultipartUploadsTask& t);

Error RegisterLifecycleTaskTypes(task::TypeRegistry& registry);
// Due 10 s from now, unless a row of the type exists (which keeps its time).
Error ScheduleLifecycleTasks(const Context& ctx, task::Runner& runner);

// now moved back by days calendar days of the local calendar (at least 1
// day); none when that is before the earliest time point, so that a rule
// too large for the clock selects nothing instead of wrapping into the
// future.
std::optional<TimePoint> AbortCutoff(TimePoint now, int64_t days);

}  // namespace vorerero::bridge::tasks
