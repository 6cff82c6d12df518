#include "cmd/localregion/local_region.h"

#include <fmt/format.h>

#include "pkg/base/uuid.h"
#include "pkg/conf/backend.h"
#include "pkg/conf/errors.h"

namespace vorerero::localregion {

namespace {

constexpr const char* kBackendName = "local";

Error addBackend(const Context& ctx, bridge::bridgeConfig& facade, secrets::SecretsStorage& secrets,
                 const LocalRegion& want) {
  conf::Storage& store = facade.Storage();
  conf::Backend b = conf::NewBackend(kBackendName, "file://" + want.root, "fs", {{want.region, want.region}});
  VORERERO_RETURN_IF_ERROR(store.AddBackend(ctx, b));
  // A filesystem store checks no key, but every backend client is built
  // from stored credentials.
  VORERERO_RETURN_IF_ERROR(secrets.WriteBackendCreds(ctx, b.ID, {kBackendName, UUID::NewRandom().String()}));
  return store.ActivateBackend(ctx, kBackendName);
}

}  // namespace

Error ensureLocalRegion(const Context& ctx, bridge::bridgeConfig& facade, secrets::SecretsStorage& secrets,
                        const LocalRegion& want) {
  auto region = facade.GetVirtualRegionByName(ctx, want.region);
  if (!region) {
    if (!errors::Is(region.error(), conf::ErrVirtualRegionNotFound)) return region.error();
    if (Error err = addBackend(ctx, facade, secrets, want)) {
      return errors::Errorf("filesystem backend over {}: {}", want.root, err);
    }
  } else if (region->State != "active") {
    return errors::New(fmt::format("virtual region {} is {}, not active", want.region, region->State));
  }
  VORERERO_RETURN_IF_ERROR(facade.SetDefaultRegion(ctx, want.region));
  auto bucket = facade.GetBucketInAnyState(ctx, want.bucket);
  if (bucket) {
    if (bucket->State == "active") return {};
    return errors::New(fmt::format("bucket {} is {}, not active", want.bucket, bucket->State));
  }
  if (!errors::Is(bucket.error(), conf::ErrVirtualBucketNotFound)) return bucket.error();
  return facade.AddBucket(ctx, want.bucket, want.region);
}

}  // namespace vorerero::localregion
