/*
 * Brings a filesystem backend, its region and one bucket into service, creating only what is
 * absent. The region's state decides the first step: missing means add and activate a backend,
 * embryonic means finish an interrupted activation, active means go on, and another state is an
 * error. Then the region is made the default, and the bucket is looked up and added if missing.
 */
#include "cmd/localregion/local_region.h"

#include <fmt/format.h>

#include "pkg/base/uuid.h"
#include "pkg/conf/backend.h"
#include "pkg/conf/errors.h"

namespace vorerero::localregion {

namespace {

constexpr const char* kBackendName = "local";

// A filesystem store checks no key, but every backend client is built from
// stored credentials.
Error credentialAndActivate(const Context& ctx, conf::Storage& store, secrets::SecretsStorage& secrets, const UUID& id,
                            const std::string& name) {
  // Credentials go in before activation, so a failed write leaves the backend not activated and a
  // later call can resume. The pair is the backend's name and a random UUID.
  VORERERO_RETURN_IF_ERROR(secrets.WriteBackendCreds(ctx, id, {name, UUID::NewRandom().String()}));
  return store.ActivateBackend(ctx, name);
}

}  // namespace

Error addFilesystemBackend(const Context& ctx, conf::Storage& store, secrets::SecretsStorage& secrets,
                           const std::string& name, const std::string& root, const std::string& region) {
  conf::Backend b = conf::NewBackend(name, "file://" + root, "fs", {{region, region}});
  VORERERO_RETURN_IF_ERROR(store.AddBackend(ctx, b));
  return credentialAndActivate(ctx, store, secrets, b.ID, name);
}

Error ensureLocalRegion(const Context& ctx, bridge::bridgeConfig& facade, secrets::SecretsStorage& secrets,
                        const LocalRegion& want) {
  auto region = facade.GetVirtualRegionByName(ctx, want.region);
  if (!region) {
    // Only a not-found error leads to creation; another lookup failure is returned, so a failed
    // read is not mistaken for an absent region.
    if (!errors::Is(region.error(), conf::ErrVirtualRegionNotFound)) return region.error();
    if (Error err = addFilesystemBackend(ctx, facade.Storage(), secrets, kBackendName, want.root, want.region)) {
      return errors::Errorf("filesystem backend over {}: {}", want.root, err);
    }
  } else if (region->State == "embryonic") {
    // A run stopped between adding the backend and activating it: nothing
    // else would ever finish it.
    VORERERO_TRY(auto backend, facade.Storage().BackendByName(ctx, kBackendName));
    if (backend.State != "embryonic") {
      return errors::Errorf("virtual region {} is embryonic, its backend {}", want.region, backend.State);
    }
    VORERERO_RETURN_IF_ERROR(credentialAndActivate(ctx, facade.Storage(), secrets, backend.ID, kBackendName));
  } else if (region->State != "active") {
    return errors::Errorf("virtual region {} is {}, not active", want.region, region->State);
  }
  VORERERO_RETURN_IF_ERROR(facade.SetDefaultRegion(ctx, want.region));
  // Looking in any state also finds a bucket that is not active, so it is reported by its state
  // instead of being added again.
  auto bucket = facade.GetBucketInAnyState(ctx, want.bucket);
  if (bucket) {
    if (bucket->State == "active") return {};
    return errors::Errorf("bucket {} is {}, not active", want.bucket, bucket->State);
  }
  if (!errors::Is(bucket.error(), conf::ErrVirtualBucketNotFound)) return bucket.error();
  return facade.AddBucket(ctx, want.bucket, want.region);
}

}  // namespace vorerero::localregion
