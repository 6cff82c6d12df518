#include "cmd/bridge/tasks/instance_data.h"

#include "cmd/errors/object_api_errors.h"
#include "cmd/object_options.h"
#include "pkg/conf/types.h"
#include "pkg/wbc/harmless.h"

namespace vorerero::bridge::tasks {

bool inWriteBackCache(const objectregistry::SegmentInstance& instance) {
  return instance.VirtualRegion && instance.VirtualRegion->Restricted &&
         instance.VirtualRegion->Name == conf::kWriteBackCacheRegionName;
}

Error removeInstanceData(const Context& ctx, router::Routing& routing, const objectregistry::SegmentInstance& instance,
                         int64_t earlier, Logger& log) {
  VORERERO_TRY(auto router, routing.NewBackendRouterFromRegionID(ctx, instance.VirtualRegionID.String()));
  cmd::ObjectOptions opts;
  opts.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(instance);
  Error err;
  for (int attempt = 1;; ++attempt) {
    auto deleted = router->DeleteObject(ctx, conf::VirtualBucket{}, "", opts);
    if (deleted) return {};
    err = deleted.error();
    if (errors::As<cmd::ObjectNotFound>(err) != nullptr) return {};
    // A node that did not answer is most often one whose disk was busy for
    // a moment: it is asked again within the run (a removal is repeatable:
    // a node that has no such shard answers success) instead of the whole
    // task waiting out its retry delay of a minute.
    if (!wbc::IsUnconfirmedRemoveError(err) || attempt == kCacheRemovalTriesPerRun || ctx.Done()) break;
    ctx.WaitFor(kCacheRemovalPause);
  }
  // Only nodes that did not answer, not a removal that failed before it
  // reached them: the sweep takes exactly what a node lists and no row names.
  if (!wbc::IsUnconfirmedRemoveError(err) || !inWriteBackCache(instance) || earlier + 1 < kCacheRemovalAttempts ||
      ctx.Done())
    return err;
  log.Info("cache shards some node did not confirm removed are left to the cache sweep",
           {{"segment instance", instance.ID}, {"error", err.Message()}});
  return {};
}

}  // namespace vorerero::bridge::tasks
