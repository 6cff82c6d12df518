// Storage: the configuration store. Every change is one serializable
// transaction that retries on serialization failures; row locks and the
// database's serialization checks are the only concurrency control.
//
// Conventions of every operation:
//   - a lookup of one record that finds no row fails with the record's
//     not-found value (errors.h);
//   - a broken rule is reported as a value of errors.h, bare or wrapped in
//     a message that names the record; test for it with errors::Is;
//   - other read failures come back as "SELECT query failed: ...".
// States: the region reads and VirtualBucketCount expand their list (none
// means "active", "*" means all three); the other bucket lookups and
// Backends match the states literally.
//
// Records passed by reference are filled in by the add operations (ids,
// states, creation times) once the change has committed; a failed call
// leaves them as they were. Records returned are the caller's own.
//
// Thread safety: implementations are safe from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/uuid.h"
#include "pkg/conf/records.h"

namespace vorerero::conf {

using States = std::vector<std::string>;

class Storage {
 public:
  virtual ~Storage() = default;

  // "embryonic" -> "active", with the backend's virtual regions.
  virtual Error ActivateBackend(const Context& ctx, const std::string& name) = 0;
  // The bucket's "embryonic" upstream buckets in the region -> "active".
  virtual Error ActivateUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                                        const UUID& virtual_region_id) = 0;
  // The "embryonic" bucket of that name -> "active".
  virtual Error ActivateVirtualBucket(const Context& ctx, const std::string& name) = 0;
  // Saves a new backend "embryonic" with its upstream and virtual regions.
  virtual Error AddBackend(const Context& ctx, conf::Backend& backend) = 0;
  // Saves a new provider with its first key, master_key_id.
  virtual Error AddKMSProvider(const Context& ctx, KMSProvider& provider, const std::string& master_key_id) = 0;
  // Saves a simple region with a new upstream region of an active backend.
  virtual Error AddSimpleVirtualRegion(const Context& ctx, conf::VirtualRegion& region) = 0;
  // Records new "embryonic" upstream buckets of one virtual bucket.
  virtual Error AddUpstreamBuckets(const Context& ctx, const std::vector<UpstreamBucket>& buckets) = 0;
  // A new "embryonic" bucket in an active, unrestricted region.
  virtual Result<conf::VirtualBucket> AddVirtualBucket(const Context& ctx, const std::string& name,
                                                       const std::string& region_name) = 0;
  // AddSimpleVirtualRegion or the composite add, by the region's dispersal.
  virtual Error AddVirtualRegion(const Context& ctx, conf::VirtualRegion& region) = 0;
  virtual Result<conf::Backend> Backend(const Context& ctx, const UUID& id) = 0;
  virtual Result<conf::Backend> BackendByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<conf::Backend>>> Backends(const Context& ctx, const States& states) = 0;
  virtual Result<KMSProvider> DefaultKMSProvider(const Context& ctx) = 0;
  virtual Result<conf::VirtualRegion> DefaultVirtualRegion(const Context& ctx) = 0;
  // Deletes a provider that no bucket ever used; deleted runs after commit.
  virtual Error DeleteKMSProviderByName(const Context& ctx, const std::string& name,
                                        const DeletedKMSProviderFunc& deleted) = 0;
  virtual Result<bool> EDPEnabled(const Context& ctx) = 0;
  virtual Result<std::vector<std::shared_ptr<EncryptionKey>>> EncryptionKeysByKMSProvider(const Context& ctx,
                                                                                          const std::string& name) = 0;
  virtual Result<KMSProvider> KMSProviderByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<std::shared_ptr<KMSProvider>>> KMSProviders(const Context& ctx) = 0;
  // Console enabled, file enabled, file path.
  virtual Result<std::tuple<bool, bool, std::string>> LogConfig(const Context& ctx) = 0;
  virtual Result<bool> LogConsoleEnabled(const Context& ctx) = 0;
  virtual Result<bool> LogFileEnabled(const Context& ctx) = 0;
  virtual Result<std::string> LogFilePath(const Context& ctx) = 0;
  // Expiry (days), maximum use (percent), cached virtual region ids.
  virtual Result<std::tuple<int64_t, int64_t, std::vector<std::string>>> ReadCacheConfig(const Context& ctx) = 0;
  virtual Result<conf::VirtualRegion> ReadCacheVirtualRegion(const Context& ctx) = 0;
  // Deletes a "retired" backend whose regions hold no upstream buckets.
  virtual Error RemoveBackend(const Context& ctx, const UUID& id) = 0;
  // Deletes the bucket's "embryonic" or "retired" upstream buckets in the region.
  virtual Error RemoveUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                                      const UUID& virtual_region_id) = 0;
  // Deletes an "embryonic" or "retired" bucket that holds no segment.
  virtual Error RemoveVirtualBucket(const Context& ctx, const UUID& id) = 0;
  virtual Error RemoveVirtualRegion(const Context& ctx, const UUID& id) = 0;
  // "embryonic" or "active" -> "retired", with the backend's virtual regions.
  virtual Error RetireBackend(const Context& ctx, const UUID& id) = 0;
  // The bucket's "active" upstream buckets in the region -> "retired".
  virtual Error RetireUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                                      const UUID& virtual_region_id) = 0;
  // The live bucket of that name, holding no object, -> "retired".
  virtual Result<conf::VirtualBucket> RetireVirtualBucket(const Context& ctx, const std::string& name) = 0;
  virtual Error RevokeActiveKMSKey(const Context& ctx, const std::string& name) = 0;
  // A new active key from process; rotate completes it. Both run inside the
  // transaction and run again when it is retried.
  virtual Result<EncryptionKey> RotateKMSKey(const Context& ctx, const std::string& name, const ProcessKeyFunc& process,
                                             const RotateKeyFunc& rotate) = 0;
  virtual Result<bool> S3ApiEnabled(const Context& ctx) = 0;
  // The secrets storage kind and the check value of its passphrase.
  virtual Result<std::tuple<SecretsStorageType, std::string>> SecretStorageInfo(const Context& ctx) = 0;
  virtual Error SetDefaultKMSProvider(const Context& ctx, const std::string& name) = 0;
  virtual Error SetDefaultVirtualRegion(const Context& ctx, const std::string& name) = 0;
  virtual Error SetEDPEnabled(const Context& ctx, bool enabled) = 0;
  virtual Error SetLogConfig(const Context& ctx, bool console_enabled, bool file_enabled,
                             const std::string& file_path) = 0;
  virtual Error SetReadCacheConfig(const Context& ctx, int64_t expiry, int64_t max_use,
                                   const std::vector<std::string>& cached_regions) = 0;
  virtual Error SetS3ApiEnabled(const Context& ctx, bool enabled) = 0;
  // Only while the stored kind is "none".
  virtual Error SetSecretStorageInfo(const Context& ctx, const SecretsStorageType& type, const std::string& hash) = 0;
  virtual Error SetTikaURL(const Context& ctx, const std::string& url) = 0;
  virtual Error SetUITimezone(const Context& ctx, const std::string& timezone) = 0;
  virtual Error SetVirtualBucketCaching(const Context& ctx, const std::string& name, bool caching) = 0;
  virtual Error SetVirtualBucketEncryption(const Context& ctx, const std::string& name, bool enabled) = 0;
  virtual Error SetVirtualBucketVersioning(const Context& ctx, const std::string& name,
                                           const std::string& versioning) = 0;
  // Moves the bucket to region, which must hold one active upstream bucket
  // of it per upstream region.
  virtual Error SetVirtualRegion(const Context& ctx, const conf::VirtualBucket& bucket,
                                 const conf::VirtualRegion& region) = 0;
  virtual Result<conf::VirtualRegion> SimpleVirtualRegionByBackendNameAndUpstreamName(const Context& ctx,
                                                                                      const std::string& backend_name,
                                                                                      const std::string& upstream_name,
                                                                                      const States& states) = 0;
  virtual Result<std::string> TikaURL(const Context& ctx) = 0;
  virtual Result<std::string> UITimezone(const Context& ctx) = 0;
  // Renames a stored simple region and, where allowed, its upstream region.
  virtual Error UpdateSimpleVirtualRegion(const Context& ctx, conf::VirtualRegion& region) = 0;
  virtual Result<conf::VirtualBucket> VirtualBucket(const Context& ctx, const std::string& name,
                                                    const States& states) = 0;
  virtual Result<conf::VirtualBucket> VirtualBucketByID(const Context& ctx, const UUID& id, const States& states) = 0;
  virtual Result<int64_t> VirtualBucketCount(const Context& ctx, const States& states) = 0;
  virtual Result<std::vector<std::shared_ptr<conf::VirtualBucket>>> VirtualBuckets(const Context& ctx,
                                                                                   const States& states) = 0;
  // id is text; one that is no UUID fails in the database.
  virtual Result<conf::VirtualRegion> VirtualRegionByID(const Context& ctx, const std::string& id,
                                                        const States& states) = 0;
  virtual Result<conf::VirtualRegion> VirtualRegionByName(const Context& ctx, const std::string& name,
                                                          const States& states) = 0;
  virtual Result<bool> VirtualRegionByNameExists(const Context& ctx, const std::string& name, const States& states) = 0;
  virtual Result<std::vector<std::shared_ptr<conf::VirtualRegion>>> VirtualRegions(const Context& ctx,
                                                                                   const States& states) = 0;
  virtual Result<std::vector<std::shared_ptr<conf::VirtualRegion>>> VirtualRegionsByBackendNames(
      const Context& ctx, const std::vector<std::string>& backend_names, const States& states) = 0;
  virtual Result<conf::VirtualRegion> WriteBackCacheVirtualRegion(const Context& ctx) = 0;
};

}  // namespace vorerero::conf
