// The sync endpoints: move a virtual bucket to another region with a sync
// job that copies its objects there, and show the jobs.
#include "cmd/bridge/admin/api_reply.h"
#include "cmd/bridge/admin/bucket_move.h"
#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/admin/request_body.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/logger/logger.h"
#include "cmd/web_context.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/json.h"

namespace vorerero::bridge::admin {

namespace {

// Handed to the job store as the most jobs to list. The reply is a plain array and does not say
// when it was cut at this number.
constexpr int kJobListLimit = 1000;

// ordered_json keeps the order of insertion, so the order of these statements is the order of
// members in the reply. toRegion and stateInactiveReason are left out when empty, while toBackend
// is written in each case as an empty text.
nlohmann::ordered_json jobJSON(const syncJob& j) {
  nlohmann::ordered_json out = {{"vbucket", j.Bucket}, {"fromRegion", j.FromRegion}};
  if (!j.ToRegion.empty()) out["toRegion"] = j.ToRegion;
  out["toBackend"] = "";
  out["createdAt"] = conf::FormatTime(j.CreatedAt);
  out["lastStateChangeAt"] = conf::FormatTime(j.LastStateChangeAt);
  out["lastResetAt"] = conf::FormatTime(j.LastResetAt);
  out["state"] = j.State;
  out["lastProcessedObject"] = j.LastProcessedObject;
  out["transferredTotal"] = j.TransferredTotal;
  out["transferredBytes"] = j.TransferredBytes;
  out["skippedTotal"] = j.SkippedTotal;
  out["previousState"] = j.PreviousState;
  if (!j.StateInactiveReason.empty()) out["stateInactiveReason"] = j.StateInactiveReason;
  return out;
}

// The part of the body that the handler goes on to use. upstreamName, upstreamReuse and paused are
// checked for form by parseCreateSync and then dropped, so "paused":true does not change the job
// that is made.
struct createSync {
  std::string Name;
  std::string VRegion;
};

// Gives nothing back only after a reply was written, either by readJSONBody or here, so the caller
// must not write a second one.
std::optional<createSync> parseCreateSync(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto doc = readJSONBody(ctx, w, r, {.logDecodeFailure = false});
  if (!doc) return std::nullopt;
  createSync req;
  std::string upstreamName, reuse;
  bool paused = false;
  jsonFields f(*doc);
  // Absent members count as success, so a body without a name passes with an empty text, which the
  // bucket lookup then receives. Only a member of the wrong type ends here.
  if (!(f.Text("name", req.Name) && f.Text("vregion", req.VRegion) && f.Text("upstreamName", upstreamName) &&
        f.Text("upstreamReuse", reuse) && f.Bool("paused", paused))) {
    writeAPIErrorResponse(w, cmd::ErrMalformedJSON);
    return std::nullopt;
  }
  // A null body and {} also end here, since neither fills the field.
  if (req.VRegion.empty()) {
    writeAPIErrorRecord(w, 400, "A region has to be specified when creating a sync",
                        cmd::getAPIError(cmd::ErrInvalidRegion).Code);
    return std::nullopt;
  }
  // The default has to be set before the check, which does not accept an empty text. The
  // comparison is by exact letters, so "ALLOW" is refused.
  if (reuse.empty()) reuse = "deny";
  if (reuse != "allow" && reuse != "deny" && reuse != "require") {
    logger::LogIf(ctx, errors::Errorf("invalid value in 'UpstreamReuse': {}", reuse));
    writeAPIErrorRecord(w, 400, "Upstream Reuse must be set to either 'allow', 'deny' or 'require'", "InvalidValue");
    return std::nullopt;
  }
  return req;
}

// The pointer is tested first, so Available is not called when no sync service is set.
bool syncAvailable(const handlerServices& services) { return services.sync && services.sync->Available(); }

// The log gets the text with its context, while the code of the reply is derived from the
// underlying cause.
void failWith(const Context& ctx, http::ResponseWriter& w, const Error& logged, const Error& cause) {
  logger::LogIf(ctx, logged);
  writeAPIErrorResponse(w, cmd::toAPIErrorCode(ctx, cause));
}

}  // namespace

void vorereroHandlers::ListSyncHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ListSyncHandler");
  if (!adminOnly(ctx, w, r)) return;
  if (!syncAvailable(services_)) {
    writeAPIErrorResponse(w, cmd::ErrNotImplemented);
    return;
  }
  auto jobs = services_.sync->ListJobs(ctx, kJobListLimit);
  if (!jobs) {
    logger::LogIf(ctx, errors::Errorf("failed to list sync jobs: {}", jobs.error()));
    writeAPIErrorResponse(w, cmd::ErrInternalError);
    return;
  }
  // Made an array explicitly: a default value is null, and an empty job list would be written as
  // null instead of [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& j : *jobs) list.push_back(jobJSON(j));
  writeAPIResponse(w, list, 200);
}

void vorereroHandlers::ReadSyncHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "ReadSyncHandler");
  if (!adminOnly(ctx, w, r)) return;
  // Checked before the engine is looked for, so a bad name gets the bucket name error even where
  // sync is not available.
  auto bucket = pathName(r, "vbucket");
  if (!bucket) {
    writeAPIErrorResponse(w, cmd::ErrInvalidBucketName);
    return;
  }
  if (!syncAvailable(services_)) {
    writeAPIErrorResponse(w, cmd::ErrNotImplemented);
    return;
  }
  auto job = services_.sync->Job(ctx, *bucket);
  if (!job) {
    writeAPIErrorRecord(w, 404, fmt::format("Job for bucket \"{}\" not found", *bucket), "SyncNotFound");
    return;
  }
  writeAPIResponse(w, jobJSON(*job), 200);
}

// Everything is looked up before anything changes (moveBucketWithSync
// puts back what a later failure would leave half done).
void vorereroHandlers::CreateSyncHandler(http::ResponseWriter& w, http::Request& r) const {
  Context ctx = cmd::newContext(r, w, "CreateSyncHandler");
  if (!adminOnly(ctx, w, r)) return;
  // parseCreateSync sets no rule for an empty body, so without this check a length of 0 would be
  // answered as malformed JSON.
  if (r.ContentLength < 1) {
    writeAPIErrorResponse(w, cmd::ErrIncompleteBody);
    return;
  }
  auto req = parseCreateSync(ctx, w, r);
  if (!req) return;
  // Looked up after the body was read, so a faulty body is refused as such even without an engine.
  // The pointer is borrowed; services_ keeps ownership.
  syncJobs* jobs = syncAvailable(services_) ? services_.sync.get() : nullptr;
  if (!jobs) {
    writeAPIErrorResponse(w, cmd::ErrNotImplemented);
    return;
  }
  // Serves the failures where the log needs only the bucket's name and the cause: both lookups and
  // the first two steps of the move. jsonQuoted escapes the name, so line breaks in it cannot
  // split the log entry.
  auto cannot = [&](const Error& err) {
    failWith(ctx, w, errors::Errorf("could not create sync job {}: {}", jsonQuoted(req->Name), err), err);
  };
  auto bucket = bridge_->GetBucketInAnyState(ctx, req->Name);
  if (!bucket) return cannot(bucket.error());
  auto target = bridge_->GetVirtualRegionByName(ctx, req->VRegion);
  if (!target) return cannot(target.error());
  moveOutcome moved = moveBucketWithSync(ctx, *bridge_, *jobs, *bucket, *target);
  // The failed step chooses only the text for the log. In each failing case the reply follows from
  // moved.err.
  switch (moved.failed) {
    case moveStep::done:
      break;
    case moveStep::upstreamBuckets:
    case moveStep::region:
      return cannot(moved.err);
    case moveStep::removeJob:
      failWith(ctx, w, errors::Errorf("unable to remove existing job for {}", jsonQuoted(req->Name)), moved.err);
      return;
    case moveStep::createJob:
      failWith(ctx, w, errors::Errorf("failed to create sync job: {}", moved.err), moved.err);
      return;
  }
  writeAPIResponse(w, std::nullopt, 201);
}

}  // namespace vorerero::bridge::admin
