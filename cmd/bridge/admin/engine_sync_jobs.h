// The sync endpoints' jobs over the process's sync engine.
#pragma once

#include <functional>
#include <memory>

#include "cmd/bridge/admin/sync_jobs.h"
#include "internal/synceng/engine.h"
#include "internal/synceng/job.h"

namespace vorerero::bridge::admin {

// The engine's record in the endpoints' shape; the resume version and the
// heartbeat are the engine's own and stay behind.
syncJob toSyncJob(const synceng::Job& j);

// engine is asked on every call: start-up makes the engine after the routes,
// and until it has one the adapter is not Available.
std::shared_ptr<syncJobs> newEngineSyncJobs(std::function<std::shared_ptr<synceng::Engine>()> engine);

}  // namespace vorerero::bridge::admin
