// Backends, buckets and moves between regions: ListBackends, AddBackend,
// RemoveBackend, CreateVirtualBucket, CreateSync, RemoveBuckets and
// EmptyBucket.
#include <map>
#include <utility>

#include "cmd/bridge/admin/bucket_move.h"
#include "cmd/bridge/change_error.h"
#include "cmd/errors/api_error_mapping.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/s3api/empty_bucket.h"
#include "cmd/web_context.h"
#include "cmd/webrpc/admin_check.h"
#include "cmd/webrpc/answers.h"
#include "cmd/webrpc/checks.h"
#include "cmd/webrpc/json_time.h"
#include "cmd/webrpc/ui_version.h"
#include "cmd/webrpc/web_handlers.h"
#include "pkg/conf/errors.h"
#include "pkg/conf/provider/provider.h"

namespace vorerero::cmd::webrpc {

namespace {

nlohmann::ordered_json generic() { return nlohmann::ordered_json{{"uiVersion", uiVersion()}}; }

// An answer built on the spot: code 0 and a fixed text.
jsonRPCError plainAnswer(std::string message) { return jsonRPCError{.Code = 0, .Message = std::move(message)}; }

// Looks at the error's own node only, not at errors it may wrap. A null node casts to null and
// counts as no refusal.
bool isChangeRefusal(const Error& err) {
  return dynamic_cast<const errors::detail::RecordNode<bridge::bridgeConfigChangeError>*>(err.node()) != nullptr;
}

// The refusals of AddBucket that name what the caller asked for.
bool isBucketRefusal(const Error& err) {
  // CreateVirtualBucket shows these errors to the caller and turns the rest into a logged internal
  // error. A new refusal in AddBucket therefore needs an entry here to reach the caller under its
  // own name.
  for (const Error& e : {conf::ErrVirtualRegionNotFound, conf::ErrVirtualBucketNameInvalid,
                         conf::ErrVirtualBucketDuplicateVirtualRegionName, conf::ErrUpstreamBucketAlreadySaved,
                         conf::ErrVirtualBucketNameInUse, conf::ErrDefaultKMSProviderNotFound,
                         conf::ErrDefaultKMSProviderNoActiveKey, conf::ErrVirtualBucketAdjacentUpstreamBuckets}) {
    if (errors::Is(err, e)) return true;
  }
  return errors::As<BucketNameInvalid>(err) != nullptr || errors::As<BucketNameReserved>(err) != nullptr;
}

}  // namespace

Reply vorereroWebHandlers::ListBackends(Call& c, const WebGenericArgs&) const {
  Context ctx = newContext(c.r, c.w, "WebListBackends");
  if (Error err = isS3ActionAllowed(ctx, c.r, "", "", "")) return std::unexpected(fromError(err));
  // Backends in other states are filtered out by the store, so a retired one does not show unless
  // it still counts as active.
  auto active = services_.store->Backends(ctx, {"active"});
  if (!active) {
    logger::LogIf(ctx, active.error());
    return std::unexpected(internalError());
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& b : *active) {
    // Null entries are skipped, since the fields are read through the pointer right after.
    if (!b) continue;
    list.push_back({{"id", b->ID.String()},
                    {"name", b->Name},
                    {"host", b->Endpoint},
                    {"provider", conf::provider::FromEndpoint(b->Endpoint)},
                    {"protocol", b->Protocol},
                    {"createdAt", rfc3339(b->CreatedAt)}});
  }
  return nlohmann::ordered_json{{"backends", std::move(list)}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::AddBackend(Call& c, const AddBackendArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebAddBackend");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  // The record is built without the keys; they travel beside it as separate arguments of the
  // bridge's AddBackend.
  conf::Backend b = conf::NewBackend(a.Name, a.Endpoint, a.Protocol, a.Regions);
  b.ProjectID = a.ProjectID;
  b.ProjectName = a.ProjectName;
  b.UserDomain = a.UserDomain;
  b.TenantDomain = a.TenantDomain;
  b.TrustID = a.TrustID;
  // An empty choice of secrets storage means the one named "default".
  b.SecretsStorageID = a.SecretsStorage.empty() ? "default" : a.SecretsStorage;
  if (Error err = bridge_->AddBackend(ctx, b, a.AccessKey, a.SecretKey, a.KeyFile, a.SkipConnectivityCheck)) {
    logger::LogIf(ctx, err);
    // The error is logged in either case, but only a refused configuration change is shown to the
    // caller; the rest become the general internal error.
    if (isChangeRefusal(err)) return std::unexpected(fromError(err));
    return std::unexpected(internalError());
  }
  return nlohmann::ordered_json{{"warning", ""}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::RemoveBackend(Call& c, const RemoveBackendArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebRemoveBackend");
  if (auto refused = refuseUnlessAdministrator(ctx, c.r)) return std::unexpected(*refused);
  auto id = UUID::Parse(a.ID);
  if (!id) return std::unexpected(fromCode(ErrBadRequest));
  // Looked up before retiring so that an unknown backend gets its own answer without a log entry,
  // while another lookup failure is logged and hidden.
  auto backend = bridge_->GetBackend(ctx, *id);
  if (!backend) {
    if (errors::Is(backend.error(), conf::ErrBackendNotFound)) return std::unexpected(fromError(backend.error()));
    logger::LogIf(ctx, backend.error());
    return std::unexpected(internalError());
  }
  if (Error err = bridge_->RetireBackend(ctx, *id)) {
    logger::LogIf(ctx, err);
    return std::unexpected(fromError(err));
  }
  return nlohmann::ordered_json{{"warning", ""}, {"uiVersion", uiVersion()}};
}

Reply vorereroWebHandlers::CreateVirtualBucket(Call& c, const CreateVirtualBucketArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebCreateVirtualBucket");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:CreateBucket", "", "")) return std::unexpected(fromError(err));
  // Asked first so that an unknown region is answered as such, before anything is added. The
  // region itself is not kept; AddBucket takes its name.
  if (auto region = bridge_->GetVirtualRegionByName(ctx, a.VRegion); !region) {
    return std::unexpected(fromError(region.error()));
  }
  if (Error err = bridge_->AddBucket(ctx, a.Name, a.VRegion)) {
    if (isBucketRefusal(err)) return std::unexpected(fromError(err));
    logger::LogIf(ctx, err);
    return std::unexpected(internalForm(ErrInternalError));
  }
  return generic();
}

// Moves a bucket to another region through a sync job. The caller's permissions, the engine, the
// bucket and the target region are checked in that order, and only then does the move start
// changing things.
Reply vorereroWebHandlers::CreateSync(Call& c, const CreateSyncArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebAddBucketBackend");
  if (Error err = isS3ActionAllowed(ctx, c.r, "s3:ListBucket", a.Bucket, "")) return std::unexpected(fromError(err));
  // The caller must be allowed to read, write and abort uploads on the bucket's objects, given as
  // "*"; the first refusal ends the request.
  for (const char* action : {"s3:GetObject", "s3:PutObject", "s3:AbortMultipartUpload"}) {
    if (Error err = isS3ActionAllowed(ctx, c.r, action, a.Bucket, "*")) return std::unexpected(fromError(err));
  }
  // The engine may be absent or present but not available; both are answered as not implemented.
  if (!services_.sync || !services_.sync->Available()) return std::unexpected(fromCode(ErrNotImplemented));
  auto bucket = bridge_->GetBucket(ctx, a.Bucket);
  if (!bucket) {
    if (errors::Is(bucket.error(), conf::ErrVirtualBucketNotFound)) {
      logger::LogIf(ctx, errors::Errorf("Could not find the bucket \"{}\"", a.Bucket));
      return std::unexpected(fromError(bucket.error(), {a.Bucket}));
    }
    logger::LogIf(ctx, bucket.error());
    return std::unexpected(internalForm(ErrInternalError));
  }
  // Only an active region open to buckets: the cache regions (found by id)
  // evict what they hold.
  auto target = bridge_->GetVirtualRegionByID(ctx, a.TargetRegion);
  // An inactive or restricted region is turned into the not-found error, so the caller cannot tell
  // it from an unknown id: a region with State "active" and Restricted true still ends in the
  // branch below.
  if (target && (target->State != "active" || target->Restricted)) {
    target = Unexpected(conf::ErrVirtualRegionNotFound);
  }
  if (!target) {
    logger::LogIf(ctx, target.error());
    return std::unexpected(fromError(target.error()));
  }
  bridge::admin::moveOutcome moved =
      bridge::admin::moveBucketWithSync(ctx, *bridge_, *services_.sync, *bucket, *target);
  // The outcome names the step that failed. A failed removeJob gets a text of its own and a failed
  // createJob returns its error unlogged; the remaining steps break out to be logged and returned
  // below.
  switch (moved.failed) {
    case bridge::admin::moveStep::done:
      return generic();
    case bridge::admin::moveStep::removeJob: {
      std::string text = fmt::format("unable to remove existing job for {}", a.Bucket);
      logger::LogIf(ctx, errors::New(text));
      return std::unexpected(plainAnswer(std::move(text)));
    }
    case bridge::admin::moveStep::createJob:
      return std::unexpected(fromError(moved.err));
    case bridge::admin::moveStep::upstreamBuckets:
    case bridge::admin::moveStep::region:
      break;
  }
  logger::LogIf(ctx, moved.err);
  return std::unexpected(fromError(moved.err));
}

// Works in two passes: the permission for each name first, then the removals. A refusal on the
// last name thus leaves the earlier buckets in place.
Reply vorereroWebHandlers::RemoveBuckets(Call& c, const VorereroRemoveBucketsArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebRemoveBuckets");
  auto caller = authenticateWebCaller(ctx, c.r);
  if (!caller) return std::unexpected(fromError(caller.error()));
  for (const std::string& name : a.BucketNames) {
    if (Error err = callerMay(ctx, *caller, "s3:DeleteBucket", name, "")) return std::unexpected(fromError(err));
  }
  auto layer = registryLayer();
  if (!layer) return std::unexpected(fromError(layer.error()));
  // This pass stops at the first failure and undoes nothing. With two names where the second
  // bucket still holds objects, the first is already retired when the error goes out.
  for (const std::string& name : a.BucketNames) {
    auto vb = bridge_->GetBucket(ctx, name);
    if (!vb) return std::unexpected(fromError(vb.error(), {name}));
    // One entry is enough to show that the bucket is not empty. Versions are listed rather than
    // current objects, so a bucket left with only old versions still counts as filled.
    auto listed = (*layer)->ListObjectVersions(ctx, *vb, "", "", "", "", 1);
    if (!listed) return std::unexpected(internalForm(toAPIErrorCode(ctx, listed.error())));
    if (!listed->Objects.empty() || !listed->Prefixes.empty()) {
      return std::unexpected(plainAnswer(fmt::format("Bucket \"{}\" is not empty", name)));
    }
    if (Error err = bridge_->RetireBucket(ctx, name)) return std::unexpected(plainAnswer(err.Message()));
  }
  return generic();
}

Reply vorereroWebHandlers::EmptyBucket(Call& c, const EmptyBucketArgs& a) const {
  Context ctx = newContext(c.r, c.w, "WebEmptyBucket");
  // Authenticated first: an empty bucket is no reason to answer a caller
  // who never logged in.
  auto caller = authenticateWebCaller(ctx, c.r);
  if (!caller) return std::unexpected(fromError(caller.error()));
  auto vb = bridge_->GetBucket(ctx, a.BucketName);
  if (!vb) return std::unexpected(fromError(vb.error(), {a.BucketName}));
  // A layer factory set in the services is used as it is; otherwise one is built over a router for
  // the bucket's own region.
  auto newLayer = services_.registryLayer;
  if (!newLayer) {
    auto router = services_.s3.routing->NewBackendRouterFromRegionID(ctx, vb->VirtualRegionID.String());
    if (!router) return std::unexpected(fromError(router.error(), {a.BucketName}));
    newLayer = registryOverRouter(services_.s3, *router);
  }
  const std::string action = a.VersionDelete ? "s3:DeleteObjectVersion" : "s3:DeleteObject";
  // Every listed object is checked before any goes; the deletes then take
  // only what was checked, as it was then (its ETag and time), so an object
  // written in between, a new key or one written over, survives.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, Time>> checked;
  // Set by check when the caller lacks a permission, so that a refusal can be told from a failed
  // listing after the first pass.
  Error denied;
  auto check = [&](const ObjectInfo& o) -> Result<bool> {
    policy::condition::ConditionValues values;
    // The version id goes into the policy conditions, so a policy can allow or deny single
    // versions; without one the condition is left unset.
    if (!o.VersionID.empty()) values["versionid"] = {o.VersionID};
    if (Error err = callerMay(ctx, *caller, action, vb->Name, o.Name, values)) {
      denied = err;
      return Unexpected(err);
    }
    // Keyed by name and version, since one name may come up with several versions.
    checked.emplace(std::pair{o.Name, o.VersionID}, std::pair{o.ETag, o.ModTime});
    // False leaves the object where it is, which makes the first pass a pure check.
    return false;
  };
  auto wasChecked = [&](const ObjectInfo& o) -> Result<bool> {
    auto it = checked.find({o.Name, o.VersionID});
    // An object checked with ETag "e1" and rewritten to "e2" before the second pass fails this
    // comparison and stays, as does a key that is not in the map.
    return it != checked.end() && it->second == std::pair{o.ETag, o.ModTime};
  };
  // Must run to its end before the deleting pass: the first refusal returns an error, and at that
  // point nothing has been deleted.
  Error listing = emptyBucketWith(ctx, newLayer, *vb, a.VersionDelete, check);
  // Tested before listing, because a refusal raised in check is also an error of the pass and
  // would otherwise be answered as a listing failure.
  if (denied) return std::unexpected(fromError(denied));
  if (listing) return std::unexpected(fromCode(toAPIErrorCode(ctx, listing)));
  // Nothing was listed, so there is nothing the second pass could delete.
  if (checked.empty()) return generic();
  Error err = emptyBucketWith(ctx, newLayer, *vb, a.VersionDelete, wasChecked);
  if (err) return std::unexpected(fromError(err));
  return generic();
}

}  // namespace vorerero::cmd::webrpc
