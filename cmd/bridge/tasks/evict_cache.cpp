/*
 * Trims the read cache in a recurring task that hands its own successor back to the runner. A run
 * first gathers the registry, cache client, bridge and cache region, stopping at the first one it
 * cannot get, then lets one evictor work through them. The task itself carries no state, so what a
 * run does depends on process-wide services and the runner's clock.
 */
#include "cmd/bridge/tasks/evict_cache.h"

#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/bridge/tasks/services.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/wbc/evict.h"
#include "pkg/wbc/process_client.h"

namespace vorerero::bridge::tasks {

namespace {

Error evict(const Context& ctx, task::Runner& runner, const std::shared_ptr<Logger>& log) {
  if (!wbc::ReadCacheEnabled.load()) return errors::New("read cache not enabled");
  std::shared_ptr<objectregistry::PgRegistry> reg = objectregistry::DefaultRegistry.load();
  if (!reg) return errors::New("object registry not initialized");
  std::shared_ptr<tarnel::cache::Client> client = wbc::ProcessClient.load();
  if (!client) return errors::New("cache client not initialized");
  VORERERO_TRY(std::shared_ptr<Bridge> b, requireBridge(*services()));
  if (b->CacheConfig().Remotes.empty()) return errors::New("cache config not initialized");
  auto region = b->GetReadCacheVirtualRegion(ctx);
  if (!region) return errors::Errorf("found no cache region: {}", region.error());
  const std::shared_ptr<task::Clock> clock = runner.TaskClock();
  // Settings and time go in as callbacks, so they are read when the evictor asks. The captured
  // shared pointers keep the bridge and clock alive for them.
  wbc::CacheEvictor evictor(
      *reg, wbc::EvictionClientOf(client), region->ID,
      [b](const Context& c) -> Result<wbc::EvictionSettings> {
        VORERERO_TRY(ReadCacheConfig rc, b->GetReadCacheConfig(c));
        return wbc::EvictionSettings{.Expiry = rc.Expiry, .MaxUse = rc.MaxUse};
      },
      log, [clock] { return clock->Now(); });
  return evictor.Run(ctx, kEvictCacheBatch);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const EvictCacheTask&) { j = nlohmann::ordered_json::object(); }
void from_json(const nlohmann::json&, EvictCacheTask&) {}

task::RunResult EvictCacheTask::Run(const Context& ctx, task::Runner& runner) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  Error err;
  try {
    err = evict(ctx, runner, log);
  } catch (...) {
    err = panicError(std::current_exception());
  }
  // A failed or throwing run is only logged; the next regular run serves as its retry.
  if (err) log->Error("failed to purge cache entries", {{"error", err.Message()}});
  // Read again after the eviction, so disabling the cache mid-run also ends the chain.
  if (!wbc::ReadCacheEnabled.load()) return {};
  // The period counts from the end of this run, not its start.
  return {.Task = std::make_shared<EvictCacheTask>(),
          .Description = std::string(kEvictCacheDescription),
          .At = runner.TaskClock()->Now() + kEvictCachePeriod};
}

Error RegisterEvictCacheTaskType(task::TypeRegistry& registry) {
  VORERERO_TRY(UUID id, UUID::Parse(kEvictCacheTaskType));
  return registry.RegisterUniqueType(std::string(kEvictCacheTaskName), id, std::make_shared<EvictCacheTask>());
}

Error ScheduleEvictCacheTask(const Context& ctx, task::Runner& runner) {
  auto scheduled = runner.Schedule(ctx, runner.TaskClock()->Now() + kEvictCacheFirstDelay,
                                   std::string(kEvictCacheDescription), std::make_shared<EvictCacheTask>());
  // Only a failure is passed on; the value of a successful scheduling is dropped.
  return scheduled ? Error() : scheduled.error();
}

}  // namespace vorerero::bridge::tasks
