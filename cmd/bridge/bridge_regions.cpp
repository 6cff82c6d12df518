// Bridge operations on regions and virtual buckets.
#include <fmt/format.h>

#include <set>

#include "cmd/bridge/bridge_config.h"
#include "cmd/bridge/change_error.h"
#include "cmd/bridge/cleanup_context.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/object_names.h"
#include "cmd/runtime/req_id.h"
#include "pkg/conf/errors.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorerero::bridge {

namespace {

// Implements the facade's region and bucket operations over the configuration store, the backend
// routers and a task runner. Lookups mostly forward to the store and differ in the states they ask
// for; this list names the ones the any-state bucket lookups accept. A bucket is recorded first,
// then made on the backends, then activated. Deletion runs the other way: RetireBucket marks the
// record and schedules a task, while DeleteBucket removes the upstream buckets and finally the
// record. Undo steps run under cleanupContext, so a cancelled request does not stop them, and
// their failures are logged while the caller gets the first error.
const conf::States kAnyState = {"embryonic", "active", "retired"};

}  // namespace

Result<RegionList> bridgeConfig::GetActiveRegionsNew(const Context& ctx) {
  return storage_->VirtualRegions(ctx, {"active"});
}
Result<conf::VirtualRegion> bridgeConfig::GetVirtualRegionByID(const Context& ctx, const std::string& id) {
  return storage_->VirtualRegionByID(ctx, id, {"*"});
}
Result<conf::VirtualRegion> bridgeConfig::GetVirtualRegionByName(const Context& ctx, const std::string& name) {
  return storage_->VirtualRegionByName(ctx, name, {"*"});
}
Result<bool> bridgeConfig::VirtualRegionByNameExists(const Context& ctx, const std::string& name) {
  return storage_->VirtualRegionByNameExists(ctx, name, {});
}
Result<RegionList> bridgeConfig::VirtualRegionsByBackendNames(const Context& ctx,
                                                              const std::vector<std::string>& backendNames) {
  return storage_->VirtualRegionsByBackendNames(ctx, backendNames, {"active"});
}
Result<conf::VirtualRegion> bridgeConfig::GetReadCacheVirtualRegion(const Context& ctx) {
  return storage_->ReadCacheVirtualRegion(ctx);
}
Result<conf::VirtualRegion> bridgeConfig::GetWriteBackCacheVirtualRegion(const Context& ctx) {
  return storage_->WriteBackCacheVirtualRegion(ctx);
}
Result<conf::VirtualRegion> bridgeConfig::DefaultVirtualRegion(const Context& ctx) {
  return storage_->DefaultVirtualRegion(ctx);
}
Result<BucketList> bridgeConfig::GetBuckets(const Context& ctx) { return storage_->VirtualBuckets(ctx, {"active"}); }
// Asks for active buckets only, so one that AddBucket has not activated yet, or that is already
// retired, is not returned.
Result<conf::VirtualBucket> bridgeConfig::GetBucket(const Context& ctx, const std::string& name) {
  return storage_->VirtualBucket(ctx, name, {"active"});
}
Result<conf::VirtualBucket> bridgeConfig::GetBucketInAnyState(const Context& ctx, const std::string& name) {
  return storage_->VirtualBucket(ctx, name, kAnyState);
}
// An id that does not parse as a UUID fails here, before the store is asked.
Result<conf::VirtualBucket> bridgeConfig::GetBucketByIDInAnyState(const Context& ctx, const std::string& id) {
  VORERERO_TRY(UUID uuid, UUID::Parse(id));
  return storage_->VirtualBucketByID(ctx, uuid, kAnyState);
}
Result<lifecycle::Config> bridgeConfig::GetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID) {
  return services_.lifecycle->GetBucketLifecycleConfiguration(ctx, bucketID);
}
Error bridgeConfig::SetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID,
                                                    const lifecycle::Config& c) {
  return services_.lifecycle->SetBucketLifecycleConfiguration(ctx, bucketID, c);
}
Error bridgeConfig::DeleteBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID) {
  return services_.lifecycle->DeleteBucketLifecycleConfiguration(ctx, bucketID);
}
// The store's refusals become change errors, which are answered as client errors; success and
// other failures pass through unchanged.
Error bridgeConfig::SetDefaultRegion(const Context& ctx, const std::string& name) {
  return confErrorToBridgeError(storage_->SetDefaultVirtualRegion(ctx, name));
}
Error bridgeConfig::SetVirtualRegion(const Context& ctx, conf::VirtualBucket bucket, conf::VirtualRegion region) {
  return storage_->SetVirtualRegion(ctx, bucket, region);
}
Error bridgeConfig::SetBucketEncryption(const Context& ctx, const std::string& bucket, bool enabled) {
  return storage_->SetVirtualBucketEncryption(ctx, bucket, enabled);
}
Error bridgeConfig::SetBucketCaching(const Context& ctx, const std::string& bucket, bool caching) {
  return storage_->SetVirtualBucketCaching(ctx, bucket, caching);
}
Error bridgeConfig::SetBucketVersioning(const Context& ctx, const std::string& bucket, const std::string& versioning) {
  return storage_->SetVirtualBucketVersioning(ctx, bucket, versioning);
}

// Both building the region and storing it can be refused, so both errors are converted. The id
// returned is the one the region carries after the store call.
Result<UUID> bridgeConfig::AddVirtualRegion(const Context& ctx, const std::string& name,
                                            const std::vector<std::string>& upstreams, int64_t dataShards,
                                            bool discardDataShards, const std::string& performanceProfile) {
  auto region = conf::NewVirtualRegion(name, dataShards, discardDataShards, performanceProfile, upstreams);
  if (!region) return Unexpected(confErrorToBridgeError(region.error()));
  if (Error err = storage_->AddVirtualRegion(ctx, *region)) return Unexpected(confErrorToBridgeError(err));
  return region->ID;
}

Error bridgeConfig::AddRegion(const Context& ctx, const UUID& backendID, const std::string& upstreamRegion,
                              const std::string& virtualRegion) {
  auto region = std::make_shared<conf::VirtualRegion>();
  region->Name = virtualRegion;
  // One data shard and no parity shard make one shard in total, matching the single upstream
  // region attached below.
  region->DataShards = 1;
  region->ParityShards = 0;
  auto upstream = std::make_shared<conf::UpstreamRegion>();
  upstream->Name = upstreamRegion;
  upstream->BackendID = backendID;
  upstream->VirtualRegions.push_back(region);
  region->UpstreamRegions.push_back(upstream);
  return confErrorToBridgeError(storage_->AddSimpleVirtualRegion(ctx, *region));
}

// Finds the simple region by its backend and its present upstream name, then renames both the
// virtual region and its upstream region in one store update. notify runs only after the update
// has succeeded, so a refused change is not announced.
Error bridgeConfig::UpdateRegion(const Context& ctx, const std::string& backendName, const std::string& upstreamRegion,
                                 const std::string& newUpstreamRegion, const std::string& newVirtualRegion) {
  auto region = storage_->SimpleVirtualRegionByBackendNameAndUpstreamName(ctx, backendName, upstreamRegion, {});
  if (!region) return confErrorToBridgeError(region.error());
  region->Name = newVirtualRegion;
  // front() on an empty list is undefined, hence the check; without an upstream region only the
  // virtual name changes.
  if (!region->UpstreamRegions.empty()) region->UpstreamRegions.front()->Name = newUpstreamRegion;
  if (Error err = storage_->UpdateSimpleVirtualRegion(ctx, *region)) return confErrorToBridgeError(err);
  notify();
  return {};
}

Error bridgeConfig::DeleteRegion(const Context& ctx, const std::string& name) {
  auto region = storage_->VirtualRegionByName(ctx, name, {});
  if (!region) return confErrorToBridgeError(region.error());
  if (Error err = storage_->RemoveVirtualRegion(ctx, region->ID)) {
    // The added text does not hide a refusal, because the conversion looks through wrapped errors
    // at any depth.
    return confErrorToBridgeError(errors::Errorf("virtual region not removed: {}", err));
  }
  notify();
  return {};
}

// Records the bucket, makes it on the backends and activates it last, so GetBucket does not find
// it before its backend buckets exist. The name checks come first and leave nothing to undo.
Error bridgeConfig::AddBucket(const Context& ctx, const std::string& bucket, const std::string& region) {
  if (cmd::isDezodReservedBucket(bucket)) return cmd::BucketNameReserved{.Bucket = bucket};
  if (s3client::s3utils::checkBucketNameCommon(bucket, true)) return cmd::BucketNameInvalid{.Bucket = bucket};
  VORERERO_TRY(conf::VirtualBucket vb, storage_->AddVirtualBucket(ctx, bucket, region));
  VORERERO_TRY(auto cache, storage_->ReadCacheConfig(ctx));
  // The third element of the cache settings lists virtual region ids as text, so the bucket's
  // region id is compared in its text form. A bucket placed in a listed region starts with caching
  // on.
  for (const std::string& id : std::get<2>(cache)) {
    if (id == vb.VirtualRegionID.String()) {
      VORERERO_RETURN_IF_ERROR(storage_->SetVirtualBucketCaching(ctx, vb.Name, true));
      break;
    }
  }
  // Undo for failures up to and including MakeBucket: removes the record and hands back the error
  // it was given, so a failed removal is logged but does not replace the cause.
  auto removeBucket = [&](const Error& err) {
    if (Error rm = storage_->RemoveVirtualBucket(cleanupContext(ctx), vb.ID)) {
      logger::LogIf(ctx, errors::Errorf("failed to remove virtual bucket during AddBucket cleanup: {}", rm));
    }
    return err;
  };
  auto router = services_.routing->NewBackendRouterFromRegionName(ctx, region);
  if (!router) return removeBucket(router.error());
  if (Error err = (*router)->MakeBucket(ctx, vb)) return removeBucket(err);
  if (Error err = storage_->ActivateVirtualBucket(ctx, bucket)) {
    // By now the backend buckets exist, so removing the record alone would leave them behind.
    // Retiring instead schedules the task that deletes the retired bucket.
    if (Error rt = RetireBucket(cleanupContext(ctx), bucket)) {
      logger::LogIf(ctx, errors::Errorf("failed to retire virtual bucket during AddBucket cleanup: {}", rt));
    }
    return err;
  }
  return {};
}

// Marks the bucket retired and leaves the deletion to a scheduled task. The steps after the first
// do not undo the retirement: if scheduling fails, the error is returned with the bucket already
// retired and the callback not called.
Error bridgeConfig::RetireBucket(const Context& ctx, const std::string& name) {
  VORERERO_TRY(conf::VirtualBucket vb, storage_->RetireVirtualBucket(ctx, name));
  // The sync job goes only once the retirement has been accepted. Its
  // removal failing does not undo the committed retirement: the worker ends
  // a job whose bucket is gone, so the failure is only logged (a client
  // retrying the delete would otherwise meet NoSuchBucket).
  if (synceng::Engine* engine = services_.syncEngine()) {
    Error syncErr = engine->RemoveJob(ctx, name);
    // A bucket without a sync job is the ordinary case and is not worth a log line.
    if (syncErr && !errors::Is(syncErr, synceng::ErrNoJobExists)) {
      logger::LogIf(ctx, errors::Errorf("failed to remove the sync job of retired bucket \"{}\": {}", name, syncErr));
    }
  }
  const std::string id = vb.ID.String();
  auto deletion = std::make_shared<tasks::DeleteRetiredVirtualBucketTask>();
  // The id travels as text, the form DeleteBucket takes and parses back.
  deletion->BucketID = id;
  VORERERO_RETURN_IF_ERROR(runner_->Schedule(ctx, std::chrono::system_clock::now(),
                                             fmt::format("Deleting retired virtual bucket {}", id), deletion));
  if (services_.onBucketDeleted) services_.onBucketDeleted(name);
  return {};
}

// Accepts only a retired bucket. The record goes last, so if a region fails midway the bucket can
// still be found as retired and the deletion tried again.
Error bridgeConfig::DeleteBucket(const Context& ctx, const std::string& bucketID) {
  VORERERO_TRY(UUID id, UUID::Parse(bucketID));
  VORERERO_TRY(conf::VirtualBucket vb, storage_->VirtualBucketByID(ctx, id, {"retired"}));
  std::set<UUID> seen;
  for (const auto& ub : vb.UpstreamBuckets) {
    // A region has one upstream bucket record per upstream region, but DeleteUpstreamBuckets
    // handles all of a region's records at once. Records in regions A, A, B therefore lead to two
    // calls, not three.
    if (!seen.insert(ub->VirtualRegionID).second) continue;
    // Stands in when the record has no region loaded; the id is enough, as DeleteUpstreamBuckets
    // reads nothing else from the region.
    conf::VirtualRegion region;
    region.ID = ub->VirtualRegionID;
    VORERERO_RETURN_IF_ERROR(DeleteUpstreamBuckets(ctx, vb, ub->VirtualRegion ? *ub->VirtualRegion : region));
  }
  return storage_->RemoveVirtualBucket(ctx, vb.ID);
}

// Works in three steps: retire the records, delete the buckets on the backends, remove the
// records. A backend failure thus leaves retired records that still name what has to be deleted,
// rather than active ones or none.
Error bridgeConfig::DeleteUpstreamBuckets(const Context& ctx, const conf::VirtualBucket& bucket,
                                          const conf::VirtualRegion& region) {
  bool found = false;
  for (const auto& ub : bucket.UpstreamBuckets) found = found || ub->VirtualRegionID == region.ID;
  // Refuses a region the given bucket has no record in, before anything is changed. The check
  // reads the bucket passed in, not the store, so callers must pass one with its upstream buckets
  // loaded.
  if (!found) return conf::ErrUpstreamBucketMissing;
  VORERERO_RETURN_IF_ERROR(storage_->RetireUpstreamBuckets(ctx, bucket.ID, region.ID));
  VORERERO_TRY(auto router, services_.routing->NewBackendRouterFromRegionID(ctx, region.ID.String()));
  VORERERO_RETURN_IF_ERROR(router->DeleteBucket(ctx, bucket));
  return storage_->RemoveUpstreamBuckets(ctx, bucket.ID, region.ID);
}

// Extends an existing bucket to another region: one record per upstream region, then the backend
// buckets, then activation.
Error bridgeConfig::AddUpstreamBuckets(const Context& ctx, const conf::VirtualBucket& bucket,
                                       const conf::VirtualRegion& region) {
  std::vector<conf::UpstreamBucket> records;
  // All records share this one copy, which keeps the region alive for as long as any record refers
  // to it.
  auto regionCopy = std::make_shared<conf::VirtualRegion>(region);
  for (const auto& ur : region.UpstreamRegions) {
    conf::UpstreamBucket ub;
    ub.VirtualRegionID = region.ID;
    ub.VirtualRegion = regionCopy;
    ub.UpstreamRegionID = ur->ID;
    ub.UpstreamRegion = ur;
    ub.VirtualBucketID = bucket.ID;
    records.push_back(std::move(ub));
  }
  VORERERO_RETURN_IF_ERROR(storage_->AddUpstreamBuckets(ctx, records));
  // The caller's copy predates the new records. MakeBucket and the undo work on the reloaded
  // bucket, since DeleteUpstreamBuckets would answer ErrUpstreamBucketMissing for a bucket that
  // does not list the region.
  VORERERO_TRY(conf::VirtualBucket reloaded, storage_->VirtualBucket(ctx, bucket.Name, {"active"}));
  auto undo = [&](const Error& err) {
    if (Error u = DeleteUpstreamBuckets(cleanupContext(ctx), reloaded, region)) logger::LogIf(ctx, u);
    return err;
  };
  auto router = services_.routing->NewBackendRouterFromRegionID(ctx, region.ID.String());
  if (!router) return undo(router.error());
  if (Error err = (*router)->MakeBucket(ctx, reloaded)) return undo(err);
  // Comes last so that the records become active only once their backend buckets have been made.
  return storage_->ActivateUpstreamBuckets(ctx, bucket.ID, region.ID);
}

}  // namespace vorerero::bridge
