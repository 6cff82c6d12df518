#include "cmd/bridge/tasks/sync_services.h"

#include <limits>
#include <map>

#include "cmd/errors/object_api_errors.h"
#include "cmd/logger/logger.h"
#include "cmd/logger/req_info.h"
#include "pkg/conf/errors.h"
#include "pkg/middleware/cache_region.h"
#include "pkg/middleware/registry_middleware.h"
#include "pkg/objectregistry/errors.h"
#include "pkg/objectregistry/version_id.h"

namespace vorerero::bridge::tasks {

namespace {

constexpr std::string_view kSyncStateUpdated = "SYNC_STATE_UPDATED";

Result<std::shared_ptr<Bridge>> bridgeOf(const router::BridgeFn& bridge) {
  std::shared_ptr<Bridge> b = bridge ? bridge() : nullptr;
  if (!b) return Unexpected(errors::New("configuration not loaded"));
  return b;
}

// The bucket the worker moves, with the registry layer over it.
struct bucketLayer {
  conf::VirtualBucket bucket;
  std::shared_ptr<middleware::registryMiddleware> layer;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<objectregistry::PgRegistry> registry;
};

// A version-id marker that sorts before every version of its key.
std::string beforeEveryVersion() {
  objectregistry::ObjectInfo newest;
  newest.ModTime = std::numeric_limits<int64_t>::max();
  return objectregistry::generateObjectVersionID(newest).value_or("");
}

Result<bucketLayer> openBucket(const Context& ctx, const router::BridgeFn& bridgeFn, const std::string& name) {
  VORERERO_TRY(std::shared_ptr<Bridge> b, bridgeOf(bridgeFn));
  auto vb = b->GetBucket(ctx, name);
  if (!vb) {
    if (errors::Is(vb.error(), conf::ErrVirtualBucketNotFound)) {
      return Unexpected(errors::New("couldn't find bucket config. Name = " + name));
    }
    return Unexpected(vb.error());
  }
  auto reg = objectregistry::DefaultRegistry.load();
  if (!reg) return Unexpected(errors::New("the object registry is not open"));
  return bucketLayer{*vb, std::make_shared<middleware::registryMiddleware>(nullptr, *reg, bridgeFn), b, reg};
}

bool versionGone(const Error& err) {
  return errors::Is(err, objectregistry::ErrObjectNotFound) ||
         errors::Is(err, objectregistry::ErrObjectVersionNotFound) || errors::As<cmd::ObjectNotFound>(err) != nullptr;
}

}  // namespace

synceng::Services NewSyncServices(const router::BridgeFn& bridgeFn, ws::Hub& hub) {
  synceng::Services s;
  s.ListVersions = [bridgeFn](const Context& ctx, const std::string& bucket, const std::string& keyMarker,
                              const std::string& versionMarker,
                              int64_t maxKeys) -> Result<std::vector<synceng::SourceVersion>> {
    VORERERO_TRY(bucketLayer b, openBucket(ctx, bridgeFn, bucket));
    VORERERO_TRY(cmd::ListObjectVersionsInfo page,
                 b.layer->ListObjectVersions(ctx, b.bucket, "", keyMarker, versionMarker, "", maxKeys));
    // A "null" marker stands for the null version's row: once that row is
    // gone (deleted after it was moved or passed over), the listing goes on
    // after the whole key and the key's older versions would never move.
    // The key is then listed again from its newest version: the versions
    // already moved come back (and are recorded with 0 bytes), none is
    // skipped. Checked after the listing, so a deletion in between repeats.
    if (!keyMarker.empty() && versionMarker == objectregistry::kNullVersionID) {
      auto null = b.registry->GetVirtualObjectVersion(ctx, b.bucket, keyMarker, versionMarker);
      if (!null && !versionGone(null.error())) return Unexpected(null.error());
      if (!null) {
        VORERERO_TRY(page,
                     b.layer->ListObjectVersions(ctx, b.bucket, "", keyMarker, beforeEveryVersion(), "", maxKeys));
      }
    }
    std::vector<synceng::SourceVersion> out;
    out.reserve(page.Objects.size());
    for (const cmd::ObjectInfo& o : page.Objects) {
      // The null version is listed as "null"; the worker's records use the
      // empty id for it.
      out.push_back({o.Name, o.VersionID == "null" ? "" : o.VersionID, {}});
    }
    return out;
  };
  s.ObjectInfo = [bridgeFn](const Context& ctx, const std::string& bucket, const std::string& key,
                            const std::string& versionID) -> Result<synceng::SourceVersion> {
    VORERERO_TRY(bucketLayer b, openBucket(ctx, bridgeFn, bucket));
    cmd::ObjectOptions opts;
    opts.VersionID = versionID;
    auto info = b.layer->GetObjectInfo(ctx, b.bucket, key, opts);
    if (!info) {
      if (versionGone(info.error())) return Unexpected(errors::Wrap(synceng::ErrObjectNotFound, key));
      return Unexpected(info.error());
    }
    synceng::SourceVersion v{info->Name, info->VersionID == "null" ? "" : info->VersionID, {}};
    std::map<UUID, bool> cacheRegion;  // regions whose records the registry left out, looked up once
    for (const auto& link : info->ObjectSegments) {
      if (!link || !link->Segment) continue;
      synceng::SourceSegment segment;
      for (const objectregistry::SegmentInstance& i : link->Segment->Instances) {
        bool inCache = false;
        if (i.VirtualRegion) {
          inCache = middleware::isCacheRegion(*i.VirtualRegion);
        } else if (auto known = cacheRegion.find(i.VirtualRegionID); known != cacheRegion.end()) {
          inCache = known->second;
        } else {
          VORERERO_TRY(conf::VirtualRegion r, b.bridge->GetVirtualRegionByID(ctx, i.VirtualRegionID.String()));
          inCache = cacheRegion[i.VirtualRegionID] = middleware::isCacheRegion(r);
        }
        objectregistry::SegmentInstance sized = i;
        if (!sized.Segment) sized.Segment = std::make_shared<objectregistry::Segment>(*link->Segment);
        VORERERO_TRY(int64_t size, sized.ActualSize());
        segment.Instances.push_back({i.ID, i.VirtualRegionID.String(), inCache, size, i.Tombstone});
      }
      v.Segments.push_back(std::move(segment));
    }
    return v;
  };
  s.StepContext = [](const Context& parent, const std::string& api, const std::string& bucket,
                     const std::string& object) {
    logger::ReqInfo info;
    info.API = api;
    info.BucketName = bucket;
    info.ObjectName = object;
    return logger::SetReqInfo(parent, std::move(info));
  };
  s.LogIf = [](const Context& ctx, const Error& err) { logger::LogIf(ctx, err); };
  s.Broadcast = [&hub](const Context& ctx, const synceng::Job& job) {
    // Nobody subscribed: the job's JSON is not made.
    if (!hub.HasSubscribers()) return;
    // A hub that does not take the message before ctx ends loses it: a
    // console refreshes its view on its next poll.
    (void)hub.WebSocketBroadcast(ctx, ws::wsMessage{std::string(kSyncStateUpdated), false, synceng::JobJSON(job)});
  };
  return s;
}

}  // namespace vorerero::bridge::tasks
