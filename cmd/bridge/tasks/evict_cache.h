// Cache eviction as a task of the queue: one per deployment (a unique
// type), due 10 s after start-up and then 10 minutes after each run, for as
// long as the read cache is on (see pkg/wbc/evict.h).
//
//   RegisterEvictCacheTaskType(*types);   // process initialisation
//   ScheduleEvictCacheTask(ctx, *runner); // once the cache client exists
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/task/runner.h"
#include "pkg/task/task.h"
#include "pkg/task/type_registry.h"

namespace vorerero::bridge::tasks {

inline constexpr std::string_view kEvictCacheTaskName = "Evict Cache";
inline constexpr std::string_view kEvictCacheTaskType = "d7150e90-c072-4648-9ecd-4df22d91929f";
inline constexpr std::string_view kEvictCacheDescription = "Purge cache entries";
inline constexpr std::chrono::seconds kEvictCacheFirstDelay{10};
inline constexpr std::chrono::minutes kEvictCachePeriod{10};
inline constexpr int kEvictCacheBatch = 1000;

// A run never fails: its error is logged and the next run follows while
// the read cache is on.
struct EvictCacheTask final : task::Task {
  task::RunResult Run(const Context& ctx, task::Runner& runner) override;
};

void to_json(nlohmann::ordered_json& j, const EvictCacheTask& t);
void from_json(const nlohmann::json& j, EvictCacheTask& t);

Error RegisterEvictCacheTaskType(task::TypeRegistry& registry);
// Due 10 s from now, unless an eviction task is stored.
Error ScheduleEvictCacheTask(const Context& ctx, task::Runner& runner);

}  // namespace vorerero::bridge::tasks
