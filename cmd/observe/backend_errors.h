// The backend error history (table backend_errors): every failed exchange
// with a backend, classified as a down error (the backend cannot be
// reached; open until its health check sees it answer) or a server error
// (stored resolved), counted in the metrics, and listed for the console.
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/bridge/bridge.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/pdb/db.h"

namespace vorerero::cmd {

struct BackendError {
  UUID ID;
  UUID BackendID;
  std::string RequestID;
  std::string Error;
  int Code = 0;
  bool Down = false;
  std::chrono::system_clock::time_point ReportedAt{};
  std::optional<std::chrono::system_clock::time_point> ResolvedAt;
};

// The console's listing of one backend: open errors ("backendDown") and
// resolved ones ("serverErrors"), newest first.
struct BackendErrors {
  std::string BackendName;
  std::vector<BackendError> BackendDown;
  std::vector<BackendError> ServerErrors;
  // {"backendName":..,"backendDown":[{"error":..,"time":RFC 3339}],"serverErrors":[..]}
  std::string ToJSON() const;
};

// How much of the history is kept: the newest `perBackend` rows of each
// backend, and resolved rows younger than `resolvedAge`.
struct Retention {
  int64_t perBackend = 1000;
  std::chrono::hours resolvedAge{24 * 30};
};

class history {
 public:
  history(pdb::DB db, uint32_t capacity) : db_(std::move(db)), capacity_(capacity) {}
  vorerero::Error Add(const BackendError& e) const;
  // Open (or resolved) errors of the backend, newest first, at most
  // capacity (0: all); none when the table cannot be read.
  std::optional<std::vector<BackendError>> All(const UUID& backendID, bool open) const;
  // Marks every open error of the backend resolved now.
  vorerero::Error Reset(const UUID& backendID) const;
  // Deletes what the retention does not keep; `now` dates the age limit.
  vorerero::Error Prune(const Retention& keep, std::chrono::system_clock::time_point now) const;

 private:
  pdb::DB db_;
  uint32_t capacity_;
};

// The process's history, set once by start-up (null before).
void setBackendErrorHistory(std::shared_ptr<const history> h);
std::shared_ptr<const history> backendErrorHistory();

// The record of err as reported for the backend: translated to an
// object-layer error for its HTTP status and down flag; the request id
// from ctx.
Result<BackendError> newBackendError(const Context& ctx, const UUID& backendID, const vorerero::Error& err);

// Counts, stores and, for a down error, starts the backend's health check
// through b. Failures are logged.
void reportError(const Context& ctx, bridge::Bridge& b, const conf::Backend& backend, const vorerero::Error& err);

// The console's listing of the backend.
BackendErrors GetBackendErrors(const conf::Backend& backend);

}  // namespace vorerero::cmd
