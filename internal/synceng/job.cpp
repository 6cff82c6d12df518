/*
 * Builds the JSON text of a job, defines the package's shared error values and reads the clock at
 * microsecond precision.
 */
#include "internal/synceng/job.h"

#include <nlohmann/json.hpp>

#include "pkg/base/utc_time.h"

namespace vorerero::synceng {

// The header's extern declarations give these consts external linkage; without that include each
// would stay private to this file.
const Error ErrInvalidInitialState = errors::New("invalid initial state specified");
const Error ErrBucketConfigIncompatible =
    errors::New("virtual bucket configuration incompatible with sync job configuration");
const Error ErrNoAvailableJobs = errors::New("no available jobs");
const Error ErrJobStateChanged = errors::New("job state changed during processing");
const Error ErrNoJobExists = errors::New("no job exists for the specified bucket");

namespace {

// RFC 3339 in UTC with the fraction's trailing zeros dropped.
std::string rfc3339(TimePoint t) { return RFC3339UTC(t, /*withFraction=*/true); }

}  // namespace

// Floor cuts instead of rounding, so the result is never ahead of the clock: .1234567 s becomes
// .123456 s.
TimePoint Now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Only the regions and the inactive reason are left out when empty; an unset time still appears,
// as the 1970 epoch. ordered_json keeps the keys in insertion order.
std::string JobJSON(const Job& j) {
  nlohmann::ordered_json o;
  o["vBucket"] = j.Bucket;
  if (!j.FromRegion.empty()) o["fromRegion"] = j.FromRegion;
  if (!j.ToRegion.empty()) o["toRegion"] = j.ToRegion;
  o["createdAt"] = rfc3339(j.CreatedAt);
  o["lastStateChangeAt"] = rfc3339(j.LastStateChangeAt);
  o["lastResetAt"] = rfc3339(j.LastResetAt);
  o["state"] = j.State;
  o["lastProcessedObject"] = j.LastProcessedObject;
  o["lastProcessedObjectVersion"] = j.LastProcessedObjectVersion;
  o["transferredTotal"] = j.TransferredTotal;
  o["transferredBytes"] = j.TransferredBytes;
  o["skippedTotal"] = j.SkippedTotal;
  o["previousState"] = j.PreviousState;
  if (!j.StateInactiveReason.empty()) o["stateInactiveReason"] = j.StateInactiveReason;
  o["heartbeat"] = rfc3339(j.Heartbeat);
  return o.dump();
}

}  // namespace vorerero::synceng
