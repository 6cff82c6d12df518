// Sync jobs: one bucket's and all of them, with region names for ids.
#include <limits>

#include "cmd/web_context.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"

namespace vorerero::cmd::webrpc {

namespace {

const Error errNoSyncEngine = errors::New("no sync engine in this process");

// A region that cannot be looked up becomes "unknown", so one missing region does not fail the
// whole listing. The lookup runs on a background context, not on the request's.
std::string lookupRegionName(bridge::Bridge& b, const std::string& id) {
  auto r = b.GetVirtualRegionByID(Context::Background(), id);
  return r ? r->Name : "unknown";
}

// The JSON type keeps insertion order, so the order of these statements is the order of the keys
// in the answer. Each job costs two region lookups.
nlohmann::ordered_json convertSyncJob(bridge::Bridge& b, const bridge::admin::syncJob& j) {
  nlohmann::ordered_json out = {{"vBucket", j.Bucket},
                                {"fromRegion", lookupRegionName(b, j.FromRegion)},
                                {"toRegion", lookupRegionName(b, j.ToRegion)},
                                {"createdAt", rfc3339(j.CreatedAt)},
                                {"lastStateChanged", rfc3339(j.LastStateChangeAt)},
                                {"lastReset", rfc3339(j.LastResetAt)},
                                {"state", j.State}};
  // The key is left out, not sent empty, when there is no reason.
  if (!j.StateInactiveReason.empty()) out["stateInactiveReason"] = j.StateInactiveReason;
  out["lastProcessedObject"] = j.LastProcessedObject;
  out["transferredBytes"] = j.TransferredBytes;
  out["transferredTotal"] = j.TransferredTotal;
  out["previousState"] = j.PreviousState;
  return out;
}

}  // namespace

Reply vorereroWebHandlers::GetSyncConfig(Call& c, const GetSyncConfigArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebGetSyncConfig");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  // Both arms of the conditional need the same type, so a missing engine is wrapped as a failed
  // job result and handled with the other failures below.
  auto job = services_.sync ? services_.sync->Job(ctx, a.VBucket)
                            : Result<bridge::admin::syncJob>(Unexpected(errNoSyncEngine));
  // Whatever the failure, the caller reads the text for an invalid bucket name; the job's own
  // error is not passed on.
  if (!job) return std::unexpected(serverError(errors::New(getAPIError(ErrInvalidBucketName).Description)));
  return nlohmann::ordered_json{{"uiVersion", uiVersion()}, {"config", convertSyncJob(*bridge_, *job)}};
}

Reply vorereroWebHandlers::ListSyncJobs(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebListSyncJobs");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  if (!services_.sync) return std::unexpected(fromError(errNoSyncEngine));
  // The largest int as the limit asks for the jobs in one go, without paging.
  auto jobs = services_.sync->ListJobs(ctx, std::numeric_limits<int>::max());
  if (!jobs) return std::unexpected(fromError(jobs.error()));
  // Made an array explicitly so that no jobs gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& j : *jobs) list.push_back(convertSyncJob(*bridge_, j));
  return nlohmann::ordered_json{{"syncJobs", std::move(list)}, {"uiVersion", uiVersion()}};
}

}  // namespace vorerero::cmd::webrpc
