// The cache sweep as a task of the queue: one per deployment (a unique
// type), coming back every few minutes, that removes the cache cluster's
// objects no registry record names (see pkg/wbc/sweep.h). What leaves them
// behind: a server that died between its cache write and its registry
// commit, removals that gave up while a node was away, replaced parts
// whose removal failed.
//
//   RegisterCacheSweepTaskType(*types);  // process initialisation
//   ScheduleCacheSweep(ctx, *runner);     // once the cache client exists
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "pkg/task/runner.h"
#include "pkg/task/task.h"
#include "pkg/task/type_registry.h"
#include "pkg/wbc/sweep.h"

namespace vorerero::bridge::tasks {

inline constexpr std::string_view kSweepCacheTaskName = "Sweep Cache";
inline constexpr std::string_view kSweepCacheTaskType = "64783402-3adc-4e96-8196-f252c064a307";
inline constexpr std::string_view kSweepCacheDescription = "Sweeping the cache for unrecorded objects";
// Between two passes that finished the listing; a pass that did not comes
// back at once.
inline constexpr std::chrono::minutes kSweepCachePeriod{10};

// One pass over the cluster per run with the process's cache client and
// registry (none yet: the next period); its state is the pass's cursor and
// candidates. Each removed key is logged.
struct SweepCacheTask final : task::Task {
  wbc::SweepState State;

  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
};

// {"Cursor": "<key>" or "", "Candidates": [{"Key": "<key>", "FirstSeen":
// <Unix seconds>}, ...]}; a missing member reads as empty.
void to_json(nlohmann::ordered_json& j, const SweepCacheTask& t);
void from_json(const nlohmann::json& j, SweepCacheTask& t);

// Registers SweepCacheTask as the unique "Sweep Cache".
Error RegisterCacheSweepTaskType(task::TypeRegistry& registry);
// Schedules the first pass (a minute from now) unless a sweep is stored.
Error ScheduleCacheSweep(const Context& ctx, task::Runner& runner);

}  // namespace vorerero::bridge::tasks
