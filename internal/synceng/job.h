// Job: one bucket's sync job, a row of sync_jobs and the record the web
// console receives; its states and the package's error values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vorerero::synceng {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateInactive = "inactive";
inline constexpr std::string_view kStateDone = "done";

struct Job {
  std::string Bucket;      // the virtual bucket's name; the key
  std::string FromRegion;  // the region the bucket left, UUID text
  std::string ToRegion;    // the region it belongs to now, UUID text
  TimePoint CreatedAt{};
  // The last change of State; a reservation (and a take-over) renews it, so
  // it tells the reservation a worker holds from a later one.
  TimePoint LastStateChangeAt{};
  TimePoint LastResetAt{};
  std::string State;
  std::string LastProcessedObject;         // the resume position: key ...
  std::string LastProcessedObjectVersion;  // ... and version id, "null" for none
  int64_t TransferredTotal = 0;
  int64_t TransferredBytes = 0;
  int64_t SkippedTotal = 0;
  std::string PreviousState;
  std::string StateInactiveReason;
  TimePoint Heartbeat{};  // the running worker's last sign of life

  friend bool operator==(const Job&, const Job&) = default;
};

// The console's JSON form (keys vBucket, fromRegion, ...; times in RFC 3339).
std::string JobJSON(const Job& j);

// Now, to the microsecond the database keeps, so that a record written and
// the record read back compare equal.
TimePoint Now();

// "invalid initial state specified"
extern const Error ErrInvalidInitialState;
// "virtual bucket configuration incompatible with sync job configuration"
extern const Error ErrBucketConfigIncompatible;
// "no available jobs"
extern const Error ErrNoAvailableJobs;
// "job state changed during processing": the job is no longer running, or
// no longer the caller's reservation (removed, finished or taken over).
extern const Error ErrJobStateChanged;
// "no job exists for the specified bucket"
extern const Error ErrNoJobExists;

}  // namespace vorerero::synceng
