/*
 * Turns this process's counters into totals that grow in the database, and reads those back as a
 * report. A background thread runs Pass again and again: it reads the counters, and update adds to
 * the stored row the growth since its last successful write, which it remembers in snapshots_.
 * GetSnapshot goes the other way: it sums the stored rows, adds live process figures such as CPU
 * and memory use, and ToJSON prints the result. The two sides share the database and not
 * snapshots_, which has no lock.
 */
#include "cmd/observe/metrics_snapshots.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cmd/logger/logger.h"
#include "cmd/metrics/bridge_metrics.h"
#include "cmd/observe/metrics_endpoint.h"
#include "pkg/base/utc_time.h"

namespace vorerero::cmd {

namespace {

// A label with no series yet counts as 0, so a backend that has had no traffic still gets a row.
// The value is cut to a whole number.
template <class M>
int64_t seriesValue(const metrics::Family<M>& fam, const std::string& label) {
  const M* m = fam.Find({label});
  return m == nullptr ? 0 : static_cast<int64_t>(m->Value());
}

}  // namespace

Error MetricsCache::update(const std::optional<UUID>& backendID, int64_t serverErrors, int64_t downErrors,
                           int64_t dataIn, int64_t dataOut) {
  MetricsSnapshot now{.BackendID = backendID.value_or(frontendSnapshotID),
                      .BackendErrors = serverErrors,
                      .BackendDownErrors = downErrors,
                      .DataIn = dataIn,
                      .DataOut = dataOut,
                      .Time = std::chrono::system_clock::now()};
  // Stays all zeros on this process's first write for the id, so the whole count is then the
  // difference. With 150 stored by an earlier process and 10 counted by this one, the row becomes
  // 160.
  MetricsSnapshot before;
  if (auto it = snapshots_.find(now.BackendID); it != snapshots_.end()) before = it->second;
  // The first six parameters are the full counts, used when the row is new. $7 to $10 are the
  // differences, used when it exists. Adding inside the statement avoids reading the old totals
  // first.
  auto done = db_.Exec(
      Context::Background(),
      "INSERT INTO metrics_snapshots AS metrics_snapshot (backend_id, backend_errors, backend_down_errors, data_in, "
      "data_out, time) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (backend_id) DO UPDATE SET time = $6, "
      "backend_errors = metrics_snapshot.backend_errors + $7, "
      "backend_down_errors = metrics_snapshot.backend_down_errors + $8, "
      "data_in = metrics_snapshot.data_in + $9, data_out = metrics_snapshot.data_out + $10",
      now.BackendID, now.BackendErrors, now.BackendDownErrors, now.DataIn, now.DataOut, now.Time,
      now.BackendErrors - before.BackendErrors, now.BackendDownErrors - before.BackendDownErrors,
      now.DataIn - before.DataIn, now.DataOut - before.DataOut);
  // A failed write leaves the last successful one in place, so the next
  // write adds everything since then.
  if (!done) return done.error();
  snapshots_[now.BackendID] = now;
  return {};
}

// Goes by the backends table, not by a list from the caller. The front end has no entry there, so
// its id must be excepted or its totals would be deleted too.
Error MetricsCache::cleanupDeletedBackends() const {
  auto done = db_.Exec(Context::Background(),
                       "DELETE FROM metrics_snapshots WHERE backend_id NOT IN (SELECT id FROM backends) AND "
                       "backend_id != $1",
                       frontendSnapshotID);
  return done ? Error{} : done.error();
}

std::optional<MetricsReport> MetricsCache::GetSnapshot() const {
  // The left join keeps rows without a backend: the front end's, and those of removed backends
  // until the next clean-up. Their name is NULL.
  auto rows = db_.Query(Context::Background(),
                        "SELECT s.backend_id, s.backend_errors, s.backend_down_errors, s.data_in, s.data_out, s.time, "
                        "b.name FROM metrics_snapshots s LEFT JOIN backends b ON b.id = s.backend_id");
  if (!rows) {
    logger::LogIf(Context::Background(), rows.error());
    return std::nullopt;
  }
  auto& m = bridgeMetrics();
  std::set<std::string> offline;
  // Collects names whose gauge reads 0. A backend without a gauge is not in the set and is
  // therefore reported as online.
  m.backendAvailable.ForEach([&](std::span<const std::string_view> labels, const metrics::Gauge& g) {
    if (g.Value() == 0) offline.emplace(labels[0]);
  });
  MetricsReport report;
  const auto& samples = processSamples();
  // The totals start at 0 so that their keys are in the report even when the table has no rows.
  report.BridgeMetrics = {{"dataIn", 0},
                          {"dataOut", 0},
                          {"beTotalDataIn", 0},
                          {"beTotalDataOut", 0},
                          {"beTotalServerErrors", 0},
                          {"beTotalBackendDownErrors", 0},
                          {"cpuPercent", m.cpuUsagePercent.Value()},
                          {"ramPercent", samples.memoryPercent.load()},
                          {"threads", static_cast<double>(samples.threads.load())},
                          {"uptime", static_cast<double>(samples.uptimeMillis.load())},
                          {"connections", static_cast<double>(samples.connections.load())},
                          {"totalRequests", static_cast<double>(httpStats().totalRequestCount())}};
  auto& bm = report.BridgeMetrics;
  for (const auto& row : *rows) {
    auto id = row.Get<UUID>("backend_id");
    auto serverErrors = row.Get<int64_t>("backend_errors");
    auto downErrors = row.Get<int64_t>("backend_down_errors");
    auto in = row.Get<int64_t>("data_in");
    auto out = row.Get<int64_t>("data_out");
    auto time = row.Get<pdb::TimePoint>("time");
    auto name = row.Get<std::optional<std::string>>("name");
    // These test whether each column could be read. A NULL name passes here, because the inner
    // optional is examined separately further down. One bad row gives up the whole report instead
    // of showing totals that are too low.
    if (!id || !serverErrors || !downErrors || !in || !out || !time || !name) {
      logger::LogIf(Context::Background(), errors::New("unreadable metrics snapshot row"));
      return std::nullopt;
    }
    // The report carries the time of its newest row, or the epoch when there are no rows.
    if (*time > report.Time) report.Time = *time;
    if (*id == frontendSnapshotID) {
      bm["dataIn"] = static_cast<double>(*in);
      bm["dataOut"] = static_cast<double>(*out);
      continue;
    }
    bm["beTotalDataIn"] += static_cast<double>(*in);
    bm["beTotalDataOut"] += static_cast<double>(*out);
    bm["beTotalServerErrors"] += static_cast<double>(*serverErrors);
    bm["beTotalBackendDownErrors"] += static_cast<double>(*downErrors);
    if (!*name) continue;  // a removed backend still counts in the totals
    report.BackendMetrics[id->String()] = {{"online", offline.contains(**name) ? 0 : 1},
                                           {"dataIn", static_cast<double>(*in)},
                                           {"dataOut", static_cast<double>(*out)},
                                           {"serverErrors", static_cast<double>(*serverErrors)},
                                           {"backendDownErrors", static_cast<double>(*downErrors)}};
  }
  return report;
}

std::string MetricsReport::ToJSON() const {
  // Starting from an object prints {} when there are no backends; a default json value would print
  // null.
  nlohmann::json backends = nlohmann::json::object();
  for (const auto& [id, values] : BackendMetrics) backends[id] = values;
  nlohmann::json j{{"time", RFC3339UTC(Time)}, {"backendMetrics", backends}, {"bridgeMetrics", BridgeMetrics}};
  return j.dump();
}

// Starting lastPrune_ at the present puts the first pruning one full pruneEvery after
// construction.
SnapshotLoop::SnapshotLoop(std::shared_ptr<MetricsCache> cache, std::function<std::shared_ptr<bridge::Bridge>()> b,
                           SnapshotLoopTimes times)
    : cache_(std::move(cache)), bridge_(std::move(b)), times_(times), lastPrune_(std::chrono::steady_clock::now()) {}

// A std::thread that is still joinable when destroyed ends the program, so the loop is stopped
// first.
SnapshotLoop::~SnapshotLoop() { Stop(); }

bool SnapshotLoop::Pass() {
  Context ctx = Context::Background();
  // Fetched anew on each pass, since there may be no bridge yet; that counts as a failed listing.
  auto b = bridge_();
  if (!b) return false;
  auto backends = b->GetBackends(ctx);
  if (!backends) {
    logger::LogIf(ctx, backends.error());
    return false;
  }
  const auto& conn = connStats();
  logger::LogIf(ctx, cache_->update(std::nullopt, 0, 0, static_cast<int64_t>(conn.totalInputBytes.load()),
                                    static_cast<int64_t>(conn.totalOutputBytes.load())));
  auto& m = bridgeMetrics();
  for (const auto& backend : *backends) {
    const std::string& n = backend->Name;
    // An update that fails is logged and the pass goes on, because the next pass makes up the
    // difference.
    logger::LogIf(
        ctx, cache_->update(backend->ID, seriesValue(m.backendHTTPServerErrors, n), seriesValue(m.backendDownErrors, n),
                            seriesValue(m.backendBytesSent, n), seriesValue(m.backendBytesRead, n)));
  }
  logger::LogIf(ctx, cache_->cleanupDeletedBackends());
  return true;
}

void SnapshotLoop::Start() {
  // Keeps a second call from replacing a running thread. The loop is not meant to be restarted:
  // Stop leaves stopping_ set.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // The lock is released during the database work so that Stop can set its flag meanwhile.
      lock.unlock();
      bool listed = Pass();
      if (std::chrono::steady_clock::now() - lastPrune_ >= times_.pruneEvery) {
        if (auto h = backendErrorHistory()) {
          logger::LogIf(Context::Background(), h->Prune(times_.retention, std::chrono::system_clock::now()));
        }
        // Moves on even when pruning failed or there is no history, so the next try comes one
        // interval later.
        lastPrune_ = std::chrono::steady_clock::now();
      }
      lock.lock();
      // The predicate is tested before sleeping, so a Stop that came during the pass ends the loop
      // without a wait.
      cv_.wait_for(lock, listed ? times_.every : times_.afterListFailure, [this] { return stopping_; });
    }
  });
}

void SnapshotLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Waits for a pass in progress to finish.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorerero::cmd
