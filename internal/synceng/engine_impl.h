// syncEngine, the one Engine, with the operations its worker uses; and the
// worker. Package-internal: callers hold an Engine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/synceng/engine.h"

namespace vorerero::synceng {

// What the worker hands to recordObjectTransferred.
struct transferResult {
  std::string objName;
  std::string objVersion;
  int64_t bytesCopied = 0;
};

// A version the worker passed over because it is gone.
struct skipResult {
  std::string objName;
  std::string objVersion;
};

class syncEngine;

// The worker's waits and batch size; tests shorten the waits.
struct workerTimes {
  std::chrono::nanoseconds idleWait = std::chrono::seconds(2);
  std::chrono::nanoseconds pauseAfterRun = std::chrono::milliseconds(100);
  std::chrono::nanoseconds stateCheck = std::chrono::seconds(3);
  // The deletion of an old instance, as long as the runner gives a task.
  std::chrono::nanoseconds deletionDeadline = std::chrono::seconds(60);
  int64_t listingBatch = 1000;
};

class syncEngineWorker {
 public:
  explicit syncEngineWorker(syncEngine& eng) : eng_(eng) {}

  // The loop; returns when ctx ends (also during a wait) or a fault ends it.
  void start(const Context& ctx);
  void runJob(const Context& ctx, const synceng::Job& job);

 private:
  Result<std::vector<SourceVersion>> fetchListOfObjects(const Context& ctx, const synceng::Job& job);
  Result<SourceVersion> refreshObjectInfo(const Context& ctx, const synceng::Job& job, const SourceVersion& listed);
  // owned: the LastStateChangeAt of this worker's reservation.
  Result<transferResult> transferObject(const Context& ctx, const synceng::Job& job, TimePoint owned,
                                        const SourceVersion& version);
  // Runs the deletion of one instance of key under its own deadline.
  Error deleteInstance(const synceng::Job& job, const std::string& key, const std::string& instanceID);
  // The job as stored, when it is still running under this reservation.
  Result<synceng::Job> ownJob(const Context& ctx, const std::string& bucket, TimePoint owned);

  syncEngine& eng_;
};

class syncEngine final : public Engine {
 public:
  syncEngine(std::shared_ptr<jobService> jobs, std::shared_ptr<task::Runner> runner, std::chrono::nanoseconds timeout,
             RegionProvider regionProvider, Services services, workerTimes times = {});
  ~syncEngine() override;

  Result<synceng::Job> Job(const Context& ctx, const std::string& bucket) override;
  Result<std::vector<synceng::Job>> ListJobs(const Context& ctx) override;
  Result<synceng::Job> CreateJob(const Context& ctx, const std::string& bucket, const std::string& fromRegion,
                                 const std::string& toRegion, const std::string& state) override;
  Error RemoveJob(const Context& ctx, const std::string& bucket) override;
  void StartWorkers(const Context& ctx) override;

  // For the worker. Each change checks that the stored job is still the
  // caller's reservation: running, with the caller's LastStateChangeAt.
  // An empty job, no error: the reserved job was made inactive instead.
  Result<synceng::Job> getAvailableJob(const Context& ctx);
  Error inactivateJob(const Context& ctx, const synceng::Job& job, const std::string& reason);
  Error completeJob(const Context& ctx, const synceng::Job& job);
  std::pair<synceng::Job, Error> recordObjectTransferred(const Context& ctx, const synceng::Job& job,
                                                         const transferResult& result);
  // Moves the resume position past a version that is gone and counts it.
  std::pair<synceng::Job, Error> recordObjectSkipped(const Context& ctx, const synceng::Job& job,
                                                     const skipResult& skipped);
  std::pair<synceng::Job, Error> heartbeat(const Context& ctx, const synceng::Job& job);

  std::chrono::nanoseconds heartbeatPeriod() const;
  const Services& services() const { return services_; }
  task::Runner& runner() const { return *taskRunner_; }
  const workerTimes& times() const { return times_; }

 private:
  void broadcast(const Context& ctx, const synceng::Job& job) const;
  // running -> to, under the caller's reservation, with reason as the
  // inactive reason ("" clears it).
  std::pair<synceng::Job, Error> transition(const Context& ctx, const synceng::Job& job, std::string_view to,
                                            const std::string& reason);
  // The resume position moved past key/version, counted as transferred
  // (with bytes) or skipped; Heartbeat renewed.
  std::pair<synceng::Job, Error> recordProgress(const Context& ctx, const synceng::Job& job, const std::string& key,
                                                const std::string& version, bool skipped, int64_t bytes);

  const std::shared_ptr<jobService> jobService_;
  const std::shared_ptr<task::Runner> taskRunner_;
  const std::chrono::nanoseconds heartbeatTimeout_;
  const RegionProvider regionProvider_;
  const Services services_;
  const workerTimes times_;
  syncEngineWorker worker_{*this};
  std::atomic<bool> started_{false};
  std::jthread workerThread_;
};

}  // namespace vorerero::synceng
