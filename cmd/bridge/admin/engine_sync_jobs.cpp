/*
 * Adapts the sync engine to the syncJobs interface the admin endpoints use. Each call that needs
 * the engine asks the stored function for it, fails with errNoEngine when there is none, and
 * otherwise forwards the call and converts the engine's records with toSyncJob. The adapter keeps
 * no jobs of its own.
 */
#include "cmd/bridge/admin/engine_sync_jobs.h"

#include <algorithm>
#include <utility>

#include "pkg/pdb/transaction.h"

namespace vorerero::bridge::admin {

namespace {

const Error errNoEngine = errors::New("sync engine not started");

class engineSyncJobs final : public syncJobs {
 public:
  explicit engineSyncJobs(std::function<std::shared_ptr<synceng::Engine>()> engine) : engine_(std::move(engine)) {}

  bool Available() const override { return engine_() != nullptr; }

  Result<syncJob> Job(const Context& ctx, const std::string& bucket) override {
    // The local shared_ptr keeps the engine alive until the call ends, even if the source lets go
    // of it meanwhile. The other methods do the same.
    auto engine = engine_();
    if (!engine) return Unexpected(errNoEngine);
    VORERERO_TRY(synceng::Job j, engine->Job(ctx, bucket));
    return toSyncJob(j);
  }

  Result<syncJob> CreateJob(const Context& ctx, const std::string& bucket, const std::string& fromRegion,
                            const std::string& toRegion, const std::string& state) override {
    auto engine = engine_();
    if (!engine) return Unexpected(errNoEngine);
    VORERERO_TRY(synceng::Job j, engine->CreateJob(ctx, bucket, fromRegion, toRegion, state));
    return toSyncJob(j);
  }

  Error RemoveJob(const Context& ctx, const std::string& bucket) override {
    auto engine = engine_();
    if (!engine) return errNoEngine;
    return engine->RemoveJob(ctx, bucket);
  }

  Result<std::vector<syncJob>> ListJobs(const Context& ctx, int limit) override {
    auto engine = engine_();
    if (!engine) return Unexpected(errNoEngine);
    VORERERO_TRY(std::vector<synceng::Job> jobs, engine->ListJobs(ctx));
    // The limit is raised to at least 0 before the cast, since a negative int would turn into a
    // huge size_t. With 1001 jobs, a limit of 1000 gives 1000 and a limit of -5 gives none. The
    // cut comes after the engine has returned its whole list.
    const size_t n = std::min(jobs.size(), static_cast<size_t>(std::max(limit, 0)));
    std::vector<syncJob> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(toSyncJob(jobs[i]));
    return out;
  }

  // The job store keys jobs by bucket: a second job is its unique violation.
  bool IsJobExists(const Error& err) const override { return err && pdb::IsErrDuplicateKey(err); }

 private:
  std::function<std::shared_ptr<synceng::Engine>()> engine_;
};

}  // namespace

syncJob toSyncJob(const synceng::Job& j) {
  return syncJob{
      .Bucket = j.Bucket,
      .FromRegion = j.FromRegion,
      .ToRegion = j.ToRegion,
      .CreatedAt = j.CreatedAt,
      .LastStateChangeAt = j.LastStateChangeAt,
      .LastResetAt = j.LastResetAt,
      .State = j.State,
      .LastProcessedObject = j.LastProcessedObject,
      .TransferredTotal = j.TransferredTotal,
      .TransferredBytes = j.TransferredBytes,
      .SkippedTotal = j.SkippedTotal,
      .PreviousState = j.PreviousState,
      .StateInactiveReason = j.StateInactiveReason,
  };
}

// engine must hold a callable: a null result means no engine yet, but calling an empty
// std::function throws.
std::shared_ptr<syncJobs> newEngineSyncJobs(std::function<std::shared_ptr<synceng::Engine>()> engine) {
  return std::make_shared<engineSyncJobs>(std::move(engine));
}

}  // namespace vorerero::bridge::admin
