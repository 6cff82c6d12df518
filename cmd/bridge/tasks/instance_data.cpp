#include "cmd/bridge/tasks/instance_data.h"

#include "cmd/errors/object_api_errors.h"
#include "cmd/object_options.h"
#include "pkg/conf/types.h"

namespace vorerero::bridge::tasks {

bool inWriteBackCache(const objectregistry::SegmentInstance& instance) {
  return instance.VirtualRegion && instance.VirtualRegion->Restricted &&
         instance.VirtualRegion->Name == conf::kWriteBackCacheRegionName;
}

Error removeInstanceData(const Context& ctx, router::Routing& routing,
                         const objectregistry::SegmentInstance& instance) {
  VORERERO_TRY(auto router, routing.NewBackendRouterFromRegionID(ctx, instance.VirtualRegionID.String()));
  cmd::ObjectOptions opts;
  opts.ActiveSegment = std::make_shared<objectregistry::SegmentInstance>(instance);
  auto deleted = router->DeleteObject(ctx, conf::VirtualBucket{}, "", opts);
  if (deleted) return {};
  const Error& err = deleted.error();
  if (errors::As<cmd::ObjectNotFound>(err) != nullptr) return {};
  return err;
}

}  // namespace vorerero::bridge::tasks
