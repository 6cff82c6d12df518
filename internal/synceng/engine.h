// The region sync engine: one job per virtual bucket that moves the bucket's
// stored versions from the region it left into the one it belongs to now.
// The jobs live in sync_jobs; every server process runs one worker, which
// reserves a job, copies version after version and records its progress, so
// that a job resumes after a crash and moves to another process when its
// worker falls silent for longer than the heartbeat timeout.
//
//   auto engine = NewEngine(NewPostgresJobService(db), runner, 120s, regionOf, services);
//   engine->StartWorkers(ctx);
//   engine->CreateJob(ctx, "bucket", oldRegionID, newRegionID, "ready");
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/synceng/job.h"
#include "internal/synceng/job_service.h"
#include "internal/synceng/source.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/task/runner.h"

namespace vorerero::synceng {

class Engine {
 public:
  virtual ~Engine() = default;
  // The bucket's job; "failed to get job for bucket %q: ..." on any
  // failure, a missing job included.
  virtual Result<synceng::Job> Job(const Context& ctx, const std::string& bucket) = 0;
  // At most 1000 jobs.
  virtual Result<std::vector<synceng::Job>> ListJobs(const Context& ctx) = 0;
  // REQUIRES state "ready" exactly, else ErrInvalidInitialState. A bucket
  // with a job already: the database's unique violation.
  virtual Result<synceng::Job> CreateJob(const Context& ctx, const std::string& bucket, const std::string& fromRegion,
                                         const std::string& toRegion, const std::string& state) = 0;
  // Removing a missing job succeeds. A worker running the job stops within
  // 3 seconds.
  virtual Error RemoveJob(const Context& ctx, const std::string& bucket) = 0;
  // Starts the worker; it lives as long as ctx. Called once.
  virtual void StartWorkers(const Context& ctx) = 0;
};

// (context, bucket name) -> the id of the bucket's current virtual region.
using RegionProvider = std::function<Result<std::string>(const Context&, const std::string& bucket)>;

// The heartbeat period of a timeout: half of it; zero when it leaves none
// (below 2 ns), which NewEngine refuses.
std::chrono::nanoseconds HeartbeatPeriod(std::chrono::nanoseconds timeout);

// "heartbeat timeout leaves no heartbeat period" when HeartbeatPeriod(timeout)
// is not positive.
Result<std::shared_ptr<Engine>> NewEngine(std::shared_ptr<jobService> jobs, std::shared_ptr<task::Runner> runner,
                                          std::chrono::nanoseconds heartbeatTimeout, RegionProvider regionProvider,
                                          Services services);

// The process's engine, once start-up has made it; null before.
std::shared_ptr<Engine> DefaultEngine();
void SetDefaultEngine(std::shared_ptr<Engine> engine);

}  // namespace vorerero::synceng
