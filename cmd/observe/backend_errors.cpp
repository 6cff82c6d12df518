/*
 * Records errors from storage backends in a database table and reads them back for display.
 * reportError turns an error into a row, counts it in the metrics, stores it if a history has been
 * set and, for a backend that is down, starts a health check. A row with no resolved_at is an open
 * outage; Reset closes open rows, and Prune removes rows by age and by number. The history in use
 * is held in one process-wide pointer, which setBackendErrorHistory replaces under a mutex.
 */
#include "cmd/observe/backend_errors.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/api_errors.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/metrics/bridge_metrics.h"
#include "pkg/base/utc_time.h"
#include "pkg/reqtrace/reqtrace.h"

namespace vorerero::cmd {

namespace {

constexpr std::string_view kColumns = "id, backend_id, request_id, error, code, down, reported_at, resolved_at";

// Columns are fetched by name, so their order in kColumns does not matter, but each name read here
// must be in that list. A NULL request_id becomes an empty string, and the first column that fails
// to convert ends the read with its error.
Result<BackendError> fromRow(const pdb::Row& row) {
  BackendError e;
  VORERERO_TRY(e.ID, row.Get<UUID>("id"));
  VORERERO_TRY(e.BackendID, row.Get<UUID>("backend_id"));
  VORERERO_TRY(auto requestID, row.Get<std::optional<std::string>>("request_id"));
  e.RequestID = requestID.value_or("");
  VORERERO_TRY(e.Error, row.Get<std::string>("error"));
  VORERERO_TRY(auto code, row.Get<int16_t>("code"));
  e.Code = code;
  VORERERO_TRY(e.Down, row.Get<bool>("down"));
  VORERERO_TRY(e.ReportedAt, row.Get<pdb::TimePoint>("reported_at"));
  VORERERO_TRY(e.ResolvedAt, row.Get<std::optional<pdb::TimePoint>>("resolved_at"));
  return e;
}

std::string rfc3339(std::chrono::system_clock::time_point t) { return RFC3339UTC(t); }

std::mutex historyMu;  // guards processHistory
std::shared_ptr<const history> processHistory;

}  // namespace

// A failure is only returned, not logged as in All and Reset; reportError does the logging.
vorerero::Error history::Add(const BackendError& e) const {
  auto done = db_.Exec(Context::Background(),
                       "INSERT INTO backend_errors (id, backend_id, request_id, error, code, down, reported_at, "
                       "resolved_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                       e.ID, e.BackendID, e.RequestID, e.Error, static_cast<int64_t>(e.Code), e.Down, e.ReportedAt,
                       e.ResolvedAt);
  return done ? vorerero::Error{} : done.error();
}

// With open set, the condition reads "IS NULL" and selects unresolved rows; otherwise "IS NOT
// NULL" selects resolved ones. Newest rows come first. No match gives an empty vector, while a
// failed query or a single unreadable row is logged and gives nullopt, dropping the rows already
// read.
std::optional<std::vector<BackendError>> history::All(const UUID& backendID, bool open) const {
  std::string sql = fmt::format(
      "SELECT {} FROM backend_errors WHERE backend_id = $1 AND resolved_at IS {}NULL "
      "ORDER BY reported_at DESC",
      kColumns, open ? "" : "NOT ");
  // A capacity of 0 means no limit.
  if (capacity_ != 0) sql += fmt::format(" LIMIT {}", capacity_);
  auto rows = db_.Query(Context::Background(), sql, backendID);
  if (!rows) {
    logger::LogIf(Context::Background(), rows.error());
    return std::nullopt;
  }
  std::vector<BackendError> out;
  for (const auto& row : *rows) {
    auto e = fromRow(row);
    if (!e) {
      logger::LogIf(Context::Background(), e.error());
      return std::nullopt;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// Only rows still open are touched, so errors resolved earlier keep their original time.
vorerero::Error history::Reset(const UUID& backendID) const {
  auto done = db_.Exec(Context::Background(),
                       "UPDATE backend_errors SET resolved_at = $1 WHERE backend_id = $2 AND resolved_at IS NULL",
                       std::chrono::system_clock::now(), backendID);
  if (!done) {
    logger::LogIf(Context::Background(), done.error());
    return done.error();
  }
  return {};
}

// The first statement deletes resolved rows older than the allowed age and leaves open ones alone.
// The second numbers what remains per backend, newest first, and deletes everything past
// perBackend, open rows included: with a limit of 2 and five rows, numbers 3 to 5 go. The id
// breaks ties between equal times, so the numbering is definite. If the first statement fails, the
// second is not run.
vorerero::Error history::Prune(const Retention& keep, std::chrono::system_clock::time_point now) const {
  auto old =
      db_.Exec(Context::Background(), "DELETE FROM backend_errors WHERE resolved_at IS NOT NULL AND resolved_at < $1",
               now - keep.resolvedAge);
  if (!old) return old.error();
  auto beyond = db_.Exec(Context::Background(),
                         "DELETE FROM backend_errors WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER "
                         "(PARTITION BY backend_id ORDER BY reported_at DESC, id) AS n FROM backend_errors) ranked "
                         "WHERE n > $1)",
                         keep.perBackend);
  return beyond ? vorerero::Error{} : beyond.error();
}

void setBackendErrorHistory(std::shared_ptr<const history> h) {
  std::lock_guard lock(historyMu);
  processHistory = std::move(h);
}

// Returns its own shared pointer, so a caller can go on using the history after it has been
// replaced. It is null until one is set, and callers must test for that.
std::shared_ptr<const history> backendErrorHistory() {
  std::lock_guard lock(historyMu);
  return processHistory;
}

Result<BackendError> newBackendError(const Context& ctx, const UUID& backendID, const vorerero::Error& err) {
  BackendError e;
  e.ID = UUID::NewRandom();
  e.BackendID = backendID;
  // The status code and the down test use the translated error, whereas the stored message below
  // comes from err as it was received.
  vorerero::Error translated = ErrorRespToObjectError(err);
  e.Code = getAPIError(toAPIErrorCode(Context::Background(), translated)).HTTPStatusCode;
  e.Down = errors::As<BackendDown>(translated) != nullptr || errors::Is(translated, errDiskNotFound) ||
           errors::Is(translated, errFaultyDisk) || errors::Is(translated, errFaultyRemoteDisk);
  if (const auto* id = ctx.Value(reqtrace::RequestIDKey)) e.RequestID = *id;
  e.Error = err.Message();
  e.ReportedAt = std::chrono::system_clock::now();
  // An error that is not an outage is born resolved, so All lists it at once with the resolved
  // rows and Reset never touches it.
  if (!e.Down) e.ResolvedAt = e.ReportedAt;
  return e;
}

void reportError(const Context& ctx, bridge::Bridge& b, const conf::Backend& backend, const vorerero::Error& err) {
  auto e = newBackendError(ctx, backend.ID, err);
  if (!e) {
    logger::LogIf(ctx, e.error());
    return;
  }
  auto& m = bridgeMetrics();
  // Does nothing when no history is set; the metrics are counted either way.
  auto store = [&] {
    if (auto h = backendErrorHistory()) logger::LogIf(ctx, h->Add(*e));
  };
  if (e->Down) {
    m.backendDownErrors.With({backend.Name}).Inc();
    m.backendDownErrorsTotal.Inc();
    store();
    // Runs on the background context, so the check is not tied to the request that hit the error.
    b.RunBackendHealthCheck(Context::Background(), backend);
    return;
  }
  m.backendHTTPServerErrors.With({backend.Name}).Inc();
  m.backendServerErrorsTotal.Inc();
  store();
}

// All's nullopt becomes an empty list here, so a failed read looks the same as no errors. The
// split is by resolution: an outage that Reset has closed moves from BackendDown to ServerErrors.
BackendErrors GetBackendErrors(const conf::Backend& backend) {
  BackendErrors out{.BackendName = backend.Name};
  if (auto h = backendErrorHistory()) {
    out.BackendDown = h->All(backend.ID, true).value_or(std::vector<BackendError>{});
    out.ServerErrors = h->All(backend.ID, false).value_or(std::vector<BackendError>{});
  }
  return out;
}

// Writes just the message and report time of each error, in the order the lists hold them. An
// empty list becomes an empty array, not null.
std::string BackendErrors::ToJSON() const {
  auto list = [](const std::vector<BackendError>& errs) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : errs) a.push_back({{"error", e.Error}, {"time", rfc3339(e.ReportedAt)}});
    return a;
  };
  nlohmann::json j{
      {"backendName", BackendName}, {"backendDown", list(BackendDown)}, {"serverErrors", list(ServerErrors)}};
  return j.dump();
}

}  // namespace vorerero::cmd
