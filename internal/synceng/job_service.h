// jobService: the store of sync jobs; pgJobService keeps them in sync_jobs.
// Every operation is one transaction through RunTransactionWithRetry.
//
// Thread safety: any thread; processes share the table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/synceng/job.h"
#include "pkg/base/context.h"
#include "pkg/pdb/db.h"

namespace vorerero::synceng {

// Changes a record in place; now is the time of the change, from the
// store's clock. An error leaves the row unwritten.
using JobChange = std::function<Error(Job&, TimePoint now)>;

class jobService {
 public:
  virtual ~jobService() = default;
  // A second job for a bucket: the database's unique violation.
  virtual Error add(const Context& ctx, const Job& job) = 0;
  // No job: an error wrapping pdb::ErrNoRows.
  virtual Result<Job> get(const Context& ctx, const std::string& bucket) = 0;
  // At most 1000 jobs, in the database's order.
  virtual Result<std::vector<Job>> list(const Context& ctx) = 0;
  // The removed record; an empty one (and no error) when there was none.
  virtual Result<Job> remove(const Context& ctx, const std::string& bucket) = 0;
  // Takes one job that is ready, or running with a heartbeat strictly older
  // than timeout, and makes it running (PreviousState, LastStateChangeAt
  // and Heartbeat renewed); ErrNoAvailableJobs when none qualifies.
  virtual Result<Job> reserveAvailable(const Context& ctx, std::chrono::nanoseconds timeout) = 0;
  // Reads the row locked for the transaction, applies change and writes the
  // record back. Gives the record as read and changed, and the error of the
  // read (pdb::ErrNoRows for no job), of change, or of the write; nothing is
  // written on an error.
  virtual std::pair<Job, Error> update(const Context& ctx, const std::string& bucket, const JobChange& change) = 0;
};

// now: the clock of reservations and changes; empty for the database's.
// One clock for all processes: with each process's own, one whose clock ran
// ahead by more than the heartbeat period would take over jobs that are
// alive, and one running behind would leave dead ones. Tests fix it.
std::shared_ptr<jobService> NewPostgresJobService(pdb::DB db, std::function<TimePoint()> now = {});

}  // namespace vorerero::synceng
