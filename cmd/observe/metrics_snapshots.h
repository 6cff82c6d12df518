// Running totals of traffic and errors per backend and for the front end
// (table metrics_snapshots), written every few seconds from the process's
// metrics so that the dashboard's totals outlive restarts, and the
// dashboard report made from them.
//
// Thread safety: MetricsCache::update and the loop belong to the loop's
// thread; GetSnapshot may run on any thread at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/bridge/bridge.h"
#include "cmd/observe/backend_errors.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/pdb/db.h"

namespace vorerero::cmd {

// The front end's row: the all-zero id.
inline const UUID frontendSnapshotID{};

struct MetricsSnapshot {
  UUID BackendID;
  int64_t BackendErrors = 0;
  int64_t BackendDownErrors = 0;
  int64_t DataIn = 0;
  int64_t DataOut = 0;
  std::chrono::system_clock::time_point Time{};
};

using Metrics = std::map<std::string, double>;

struct MetricsReport {
  std::chrono::system_clock::time_point Time{};
  std::map<std::string, Metrics> BackendMetrics;  // by backend id text
  Metrics BridgeMetrics;
  // {"time":RFC 3339,"backendMetrics":{..},"bridgeMetrics":{..}}
  std::string ToJSON() const;
};

class MetricsCache {
 public:
  explicit MetricsCache(pdb::DB db) : db_(std::move(db)) {}
  // Adds to the stored row what was counted since the last successful
  // write (the counts are since the process started); none: the front end.
  Error update(const std::optional<UUID>& backendID, int64_t serverErrors, int64_t downErrors, int64_t dataIn,
               int64_t dataOut);
  // Deletes the rows of backends that no longer exist.
  Error cleanupDeletedBackends() const;
  // The dashboard report; none when the rows cannot be read.
  std::optional<MetricsReport> GetSnapshot() const;

 private:
  pdb::DB db_;
  std::map<UUID, MetricsSnapshot> snapshots_;  // what this process last wrote
};

// When the snapshot loop runs and prunes the error history.
struct SnapshotLoopTimes {
  std::chrono::milliseconds every{std::chrono::seconds(3)};
  std::chrono::milliseconds afterListFailure{std::chrono::seconds(30)};
  std::chrono::milliseconds pruneEvery{std::chrono::hours(1)};
  Retention retention;
};

// The loop: each pass writes the front end's row and each backend's, then
// drops removed backends' rows; the error history is pruned at its own
// interval. Runs from Start until Stop (or destruction).
class SnapshotLoop {
 public:
  SnapshotLoop(std::shared_ptr<MetricsCache> cache, std::function<std::shared_ptr<bridge::Bridge>()> bridge,
               SnapshotLoopTimes times = {});
  ~SnapshotLoop();
  void Start();
  void Stop();
  // One pass; false when the backends could not be listed.
  bool Pass();

 private:
  std::shared_ptr<MetricsCache> cache_;
  std::function<std::shared_ptr<bridge::Bridge>()> bridge_;
  SnapshotLoopTimes times_;
  std::chrono::steady_clock::time_point lastPrune_{};
  std::mutex mu_;  // guards stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorerero::cmd
