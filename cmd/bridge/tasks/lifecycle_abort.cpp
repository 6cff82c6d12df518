/*
 * Walks the buckets whose lifecycle rules abort incomplete multipart uploads and aborts those
 * initiated before each rule's cutoff. Run builds a work context, processBuckets collects the
 * services and bucket list into a walk, and the walk goes from bucket to rule to pages of uploads.
 * A failed abort or bucket is logged and does not fail the task, so a later run meets the same
 * uploads again. Run returns a follow-up of the same type whether the walk succeeded, failed or
 * threw.
 */
#include "cmd/bridge/tasks/lifecycle_abort.h"

#include <ctime>
#include <set>

#include "cmd/bridge/tasks/run_shape.h"
#include "cmd/bridge/tasks/services.h"
#include "pkg/conf/errors.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/middleware/router_layer.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/reqtrace/reqtrace.h"
#include "pkg/wbc/evict.h"

namespace vorerero::bridge::tasks {

namespace {

// Both errors end only in the log: Run records what processBuckets returns and still schedules the
// next run.
const Error errNoBridge = errors::New("vorerero configuration is not initialized");
const Error errNoDatabase = errors::New("database connection not initialized");

// The state of one run. The references point at locals of processBuckets and at objects its shared
// pointers hold, so a walk must not outlive that call.
struct walk {
  Context ctx;  // the work context: no deadline, no cancellation
  task::Runner& runner;
  Logger& log;
  std::shared_ptr<Bridge> bridge;
  lifecycle::Store& store;
  const objectregistry::PgRegistry& registry;
  cmd::MiddlewareLayer& layer;
  TimePoint now;

  // Asks the runner's own context, because ctx is never cancelled and would not show a shutdown.
  bool stopping() const { return static_cast<bool>(runner.RunnerContext().Err()); }

  // Aborts page by page. No marker is passed, so each listing starts from the oldest state again
  // and relies on aborted uploads having left it: 2500 matching uploads take pages of 1000, 1000
  // and 500.
  Error processRule(const conf::VirtualBucket& vb, const lifecycle::AbortIncompleteMultipartUpload& rule) {
    const std::optional<TimePoint> cutoff = AbortCutoff(now, rule.DaysAfterInitiation);
    if (!cutoff) return {};
    // A page that offers an upload this pass already aborted would come
    // back for ever: the walk has no deadline to end it.
    std::set<std::string> aborted;
    while (!stopping()) {
      VORERERO_TRY(objectregistry::ListMultipartUploadsResult page,
                   registry.ListMultipartUploadsInitiatedBefore(ctx, vb.ID, *cutoff, kAbortUploadsPage));
      int failed = 0;
      bool repeated = false;
      for (const objectregistry::MultipartUploadInfo& u : page.Uploads) {
        // Stopping is no error; what is left over still matches the cutoff in a later run.
        if (stopping()) return {};
        if (aborted.contains(u.UploadID)) {
          repeated = true;
          continue;
        }
        log.Info("Aborting incomplete multipart upload",
                 {{"bucket", vb.Name}, {"object", u.Key}, {"upload", u.UploadID}});
        // One failed abort does not keep the rest of the page from being tried.
        if (Error err = layer.AbortMultipartUpload(ctx, vb, u.Key, u.UploadID, {})) {
          log.Error("failed to abort multipart upload",
                    {{"bucket", vb.Name}, {"upload", u.UploadID}, {"error", err.Message()}});
          ++failed;
          continue;
        }
        aborted.insert(u.UploadID);
      }
      // A failed upload stays in the listing and would be offered again at once, so a failure ends
      // the rule for this run even when more pages remain.
      if (!page.IsTruncated || failed > 0 || repeated) return {};
    }
    return {};
  }

  Error processBucket(const UUID& bucketID) {
    auto config = store.GetBucketLifecycleConfiguration(ctx, bucketID);
    // The configuration may have been removed since the buckets were listed; that leaves nothing
    // to do and is not an error. The same holds for a deleted bucket below.
    if (!config) return errors::Is(config.error(), lifecycle::ErrNoLifecycle) ? Error() : config.error();
    auto vb = bridge->GetBucketByIDInAnyState(ctx, bucketID.String());
    if (!vb) return errors::Is(vb.error(), conf::ErrVirtualBucketNotFound) ? Error() : vb.error();
    // Retired or embryonic since the listing: not walked.
    if (vb->State != "active") return {};
    for (const lifecycle::Rule& r : config->Rules) {
      // A rule may carry other actions only, so the optional is checked before it is dereferenced.
      if (r.Status != "Enabled" || !r.AbortIncompleteMultipartUpload) continue;
      VORERERO_RETURN_IF_ERROR(processRule(*vb, *r.AbortIncompleteMultipartUpload));
    }
    return {};
  }
};

// Returns an error only when the walk cannot be set up. The shared pointers taken here keep the
// services, bridge and registry alive for the whole walk, even if others are installed meanwhile.
Error processBuckets(const Context& work, task::Runner& runner, Logger& log) {
  std::shared_ptr<const Services> s = services();
  std::shared_ptr<Bridge> b = s->bridge ? s->bridge() : nullptr;
  if (!b) return errNoBridge;
  if (!s->lifecycle) return errNoDatabase;
  std::shared_ptr<objectregistry::PgRegistry> reg = objectregistry::DefaultRegistry.load();
  if (!reg) return ErrRegistryNotInitialized;
  VORERERO_TRY(std::shared_ptr<router::BackendRouter> wbc, s->routing->NewWriteBackCacheBackendRouter(work));
  middleware::registryMiddleware layer(middleware::NewRouterLayer(wbc), *reg, s->bridge);
  VORERERO_TRY(std::vector<UUID> buckets,
               s->lifecycle->GetBucketsByLifecycleAction(work, lifecycle::ActionAbortIncompleteMultipartUpload));
  // The clock is read once, so every bucket and rule measures age from the same moment, however
  // long the walk takes.
  walk w{work, runner, log, b, *s->lifecycle, *reg, layer, runner.TaskClock()->Now()};
  for (const UUID& id : buckets) {
    if (w.stopping()) break;
    // Logged here instead of returned, so that one bad bucket does not hold up those after it.
    if (Error err = w.processBucket(id)) {
      log.Error("failed to abort incomplete multipart uploads for bucket",
                {{"bucket", id.String()}, {"error", err.Message()}});
    }
  }
  return {};
}

}  // namespace

// The task has no fields; the explicit object stores {} where an untouched value would be null.
void to_json(nlohmann::ordered_json& j, const AbortIncompleteMultipartUploadsTask&) {
  j = nlohmann::ordered_json::object();
}
void from_json(const nlohmann::json&, AbortIncompleteMultipartUploadsTask&) {}

// Counts in calendar days, so the local time of day is kept across a clock change: 10 March 15:00
// less 7 days is 3 March 15:00.
std::optional<TimePoint> AbortCutoff(TimePoint now, int64_t days) {
  days = std::max<int64_t>(days, 1);
  // One day spare for a calendar day longer than 24 hours.
  const int64_t reachable = wbc::DaysSinceEarliest(now) - 1;
  if (days > reachable) return std::nullopt;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The day may drop to zero or below, which mktime normalises: 3 March less 7 gives day -4, which
  // is 24 February in a year without a leap day.
  local.tm_mday -= static_cast<int>(days);  // within int: reachable is below 2^17
  // Lets mktime work out whether daylight saving applies on the target date; today's flag could
  // shift the result by an hour.
  local.tm_isdst = -1;
  const std::time_t back = std::mktime(&local);
  if (back == static_cast<std::time_t>(-1)) return wbc::DaysBefore(now, days);
  // time_t holds whole seconds, so the fraction of now is put back separately.
  const auto subsecond = now - std::chrono::system_clock::from_time_t(t);
  return std::chrono::system_clock::from_time_t(back) + subsecond;
}

// Takes only the request ID from ctx, for tracing; its deadline and cancellation are left behind
// on purpose.
task::RunResult AbortIncompleteMultipartUploadsTask::Run(const Context& ctx, task::Runner& runner) {
  std::shared_ptr<Logger> log = taskLogger(runner);
  Context work = Context::Background();
  if (const std::string* id = ctx.Value(reqtrace::RequestIDKey)) {
    work = Context::WithValue(work, reqtrace::RequestIDKey, *id);
  }
  try {
    if (Error err = processBuckets(work, runner, *log)) {
      log->Error("failed to abort incomplete multipart uploads", {{"error", err.Message()}});
    }
  } catch (...) {
    log->Error("Abort incomplete uploads task failed due to panic",
               {{"panic", panicError(std::current_exception()).Message()}});
  }
  // The clock is read after the walk, so the period runs from the end of one run to the start of
  // the next and a long walk cannot overlap its successor.
  return {.Task = std::make_shared<AbortIncompleteMultipartUploadsTask>(),
          .Description = std::string(kAbortUploadsDescription),
          .At = runner.TaskClock()->Now() + kAbortUploadsPeriod};
}

Error RegisterLifecycleTaskTypes(task::TypeRegistry& registry) {
  VORERERO_TRY(UUID id, UUID::Parse(kAbortUploadsTaskType));
  return registry.RegisterUniqueType(std::string(kAbortUploadsTaskName), id,
                                     std::make_shared<AbortIncompleteMultipartUploadsTask>());
}

Error ScheduleLifecycleTasks(const Context& ctx, task::Runner& runner) {
  auto scheduled =
      runner.Schedule(ctx, runner.TaskClock()->Now() + kAbortUploadsFirstDelay, std::string(kAbortUploadsDescription),
                      std::make_shared<AbortIncompleteMultipartUploadsTask>());
  return scheduled ? Error() : scheduled.error();
}

}  // namespace vorerero::bridge::tasks
