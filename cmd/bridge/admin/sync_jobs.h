// The sync jobs as the admin API reaches them: the sync engine's job
// operations and its job store's listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/conf/types.h"

namespace vorerero::bridge::admin {

struct syncJob {
  std::string Bucket;
  std::string FromRegion;  // region ids, canonical text
  std::string ToRegion;
  conf::Time CreatedAt{};
  conf::Time LastStateChangeAt{};
  conf::Time LastResetAt{};
  std::string State;  // "ready", "running", "inactive" or "done"
  std::string LastProcessedObject;
  int64_t TransferredTotal = 0;
  int64_t TransferredBytes = 0;
  int64_t SkippedTotal = 0;
  std::string PreviousState;
  std::string StateInactiveReason;
};

// Thread safety: any thread.
class syncJobs {
 public:
  virtual ~syncJobs() = default;
  // The bucket's job; a missing one is an error too.
  virtual Result<syncJob> Job(const Context& ctx, const std::string& bucket) = 0;
  // Fails with an error that IsJobExists recognises when the bucket has a
  // job already (the job store keys jobs by bucket).
  virtual Result<syncJob> CreateJob(const Context& ctx, const std::string& bucket, const std::string& fromRegion,
                                    const std::string& toRegion, const std::string& state) = 0;
  // A missing job is no error.
  virtual Error RemoveJob(const Context& ctx, const std::string& bucket) = 0;
  // At most limit jobs, in the store's order.
  virtual Result<std::vector<syncJob>> ListJobs(const Context& ctx, int limit) = 0;
  virtual bool IsJobExists(const Error& err) const = 0;
  // False while the process has no engine to reach: the endpoints then
  // answer NotImplemented.
  virtual bool Available() const { return true; }
};

}  // namespace vorerero::bridge::admin
