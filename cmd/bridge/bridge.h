// Bridge: the one way the S3 front end, the handler chain, the routers, the
// background tasks, the metrics, the admin API and the web console read and
// change the configuration. Changes refused for what was asked come back as
// bridgeConfigChangeError (change_error.h); database, network and secrets
// failures pass unchanged.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/bridge/admin/credentials.h"
#include "cmd/bridge/config.h"
#include "cmd/object_layer.h"
#include "pkg/auth/credentials.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/conf/records.h"
#include "pkg/conf/types.h"
#include "pkg/lifecycle/store.h"
#include "pkg/secrets/kms/kms.h"

namespace vorerero::bridge {

// A stored KMS provider with its ready key source.
struct KMSProvider {
  // The record is held by value while the key source is shared: copies of this struct have records
  // of their own but use the same key source.
  conf::KMSProvider Provider;
  std::shared_ptr<kms::KMS> KeySource;
};

// A rotated key: its master key id, creation and revocation times.
struct Key {
  std::string ID;
  conf::Time Activated{};
  // Empty while the key has no revocation time.
  std::optional<conf::Time> Deactivated;
};

using BackendList = std::vector<std::shared_ptr<conf::Backend>>;
using RegionList = std::vector<std::shared_ptr<conf::VirtualRegion>>;
using BucketList = std::vector<std::shared_ptr<conf::VirtualBucket>>;

// Apart from the destructor the operations are pure virtual, so adding one obliges every
// implementation, those used in tests included, to define it. Failures travel in Error, which is
// true when something went wrong, or in Result, which is true when it holds a value: the two tests
// read the opposite way.
class Bridge {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to Bridge.
  virtual ~Bridge() = default;

  // Backends.
  virtual Error AddBackend(const Context& ctx, conf::Backend& backend, const std::string& accessKey,
                           const std::string& secretKey, const std::string& keyFile, bool skipConnectivityCheck) = 0;
  virtual Result<conf::Backend> GetBackend(const Context& ctx, const UUID& id) = 0;
  // Returns a record by value, as the lookup by id does, whereas GetBackends hands out shared
  // pointers.
  virtual Result<conf::Backend> GetBackendByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<BackendList> GetBackends(const Context& ctx) = 0;
  virtual Error RetireBackend(const Context& ctx, const UUID& id) = 0;
  virtual Error DeleteBackend(const Context& ctx, const UUID& id) = 0;
  virtual Result<std::shared_ptr<cmd::ObjectLayer>> NewBackendClient(const Context& ctx, const conf::Backend& b,
                                                                     const std::string& upstreamRegion) = 0;
  // Returns nothing, so a caller cannot learn the outcome of the check from this call.
  virtual void RunBackendHealthCheck(const Context& ctx, const conf::Backend& b) = 0;

  // Regions and virtual buckets.
  virtual Error AddBucket(const Context& ctx, const std::string& bucket, const std::string& region) = 0;
  virtual Error AddRegion(const Context& ctx, const UUID& backendID, const std::string& upstreamRegion,
                          const std::string& virtualRegion) = 0;
  // Both records are const here, so the caller's bucket does not gain the new upstream buckets;
  // read it again to see them.
  virtual Error AddUpstreamBuckets(const Context& ctx, const conf::VirtualBucket& bucket,
                                   const conf::VirtualRegion& region) = 0;
  // Only an id comes back. GetVirtualRegionByID takes the id as text, so convert it with String()
  // to fetch the record.
  virtual Result<UUID> AddVirtualRegion(const Context& ctx, const std::string& name,
                                        const std::vector<std::string>& upstreams, int64_t dataShards,
                                        bool discardDataShards, const std::string& performanceProfile) = 0;
  virtual Result<conf::VirtualRegion> DefaultVirtualRegion(const Context& ctx) = 0;
  // Takes the id as a plain string, while RetireBucket takes a name as a plain string; the
  // compiler will not notice if the two are mixed up.
  virtual Error DeleteBucket(const Context& ctx, const std::string& bucketID) = 0;
  virtual Error DeleteBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID) = 0;
  virtual Error DeleteRegion(const Context& ctx, const std::string& name) = 0;
  virtual Error DeleteUpstreamBuckets(const Context& ctx, const conf::VirtualBucket& bucket,
                                      const conf::VirtualRegion& region) = 0;
  virtual Result<RegionList> GetActiveRegionsNew(const Context& ctx) = 0;
  virtual Result<conf::VirtualBucket> GetBucket(const Context& ctx, const std::string& name) = 0;
  // Retired buckets are returned too, so check State before passing the name on to an operation
  // that changes a bucket. An unknown id gives conf::ErrVirtualBucketNotFound, which the admin API
  // turns into a 404.
  virtual Result<conf::VirtualBucket> GetBucketByIDInAnyState(const Context& ctx, const std::string& id) = 0;
  // Reports a missing bucket with conf::ErrVirtualBucketNotFound, as the lookup by id does. A name
  // may be used again after a bucket is retired, so only the id points to one particular bucket.
  virtual Result<conf::VirtualBucket> GetBucketInAnyState(const Context& ctx, const std::string& name) = 0;
  virtual Result<lifecycle::Config> GetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID) = 0;
  // The entries are shared pointers; the admin listing tests each one for null before using it.
  virtual Result<BucketList> GetBuckets(const Context& ctx) = 0;
  virtual Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context& ctx) = 0;
  virtual Result<conf::VirtualRegion> GetVirtualRegionByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<conf::VirtualRegion> GetVirtualRegionByName(const Context& ctx, const std::string& name) = 0;
  virtual Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context& ctx) = 0;
  // Takes a name, not an id. The admin API answers success with a 204 and shows the client the
  // message only of a refused configuration change.
  virtual Error RetireBucket(const Context& ctx, const std::string& name) = 0;
  // Works by name, so a caller that starts from an id must first make sure that bucket is not
  // retired, or the change lands on its successor. When no default KMS provider exists the error
  // may wrap conf::ErrDefaultKMSProviderNotFound; test for it with errors::Is, not by comparing.
  virtual Error SetBucketEncryption(const Context& ctx, const std::string& bucket, bool enabled) = 0;
  virtual Error SetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID,
                                                const lifecycle::Config& c) = 0;
  virtual Error SetBucketVersioning(const Context& ctx, const std::string& bucket, const std::string& versioning) = 0;
  virtual Error SetDefaultRegion(const Context& ctx, const std::string& name) = 0;
  // Both records are passed by value, so changes to their plain members do not reach the caller,
  // but the regions and upstream buckets they point to stay shared.
  virtual Error SetVirtualRegion(const Context& ctx, conf::VirtualBucket bucket, conf::VirtualRegion region) = 0;
  virtual Error UpdateRegion(const Context& ctx, const std::string& backendName, const std::string& upstreamRegion,
                             const std::string& newUpstreamRegion, const std::string& newVirtualRegion) = 0;
  // Testing the Result itself only tells whether the lookup worked; the answer is the bool inside.
  // The same goes for the other operations that return Result<bool>.
  virtual Result<bool> VirtualRegionByNameExists(const Context& ctx, const std::string& name) = 0;
  virtual Result<RegionList> VirtualRegionsByBackendNames(const Context& ctx,
                                                          const std::vector<std::string>& backendNames) = 0;

  // Key management.
  virtual Error AddKMSProvider(const Context& ctx, const std::string& name, const std::string& masterKeyID,
                               const std::string& masterKey, const conf::KMSProviderMetadata& metadata,
                               const std::vector<std::string>& credentials) = 0;
  // Has no optional around the provider, unlike GetKMSProvider, so a missing default has no empty
  // value to be reported with.
  virtual Result<KMSProvider> DefaultKMS(const Context& ctx) = 0;
  virtual Error DeleteKMSProvider(const Context& ctx, const std::string& name) = 0;
  // No provider of that name: nullopt and no error.
  virtual Result<std::optional<KMSProvider>> GetKMSProvider(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<KMSProvider>> GetKMSProviders(const Context& ctx) = 0;
  virtual Result<bool> IsBucketEncryptionEnabled(const Context& ctx, const std::string& bucket) = 0;
  virtual Error RevokeActiveKMSKey(const Context& ctx, const std::string& provider) = 0;
  virtual Result<Key> RotateKMSKey(const Context& ctx, const std::string& provider, const std::string& masterKey) = 0;
  virtual Error SetDefaultKMS(const Context& ctx, const std::string& provider) = 0;

  // Settings and credentials.
  virtual BrxCacheConfig CacheConfig() const = 0;
  // Takes no context and returns a plain value, like the two settings around it, so there is no
  // error for a caller to handle.
  virtual std::string DSN() const = 0;
  virtual SecretsConfig GetSecretsConfig() const = 0;
  virtual Result<admin::VorereroCredential> GetCredential(const std::string& accessKey) = 0;
  // A bare bool: a failed check cannot be told apart from a credential that is not an admin's.
  virtual bool IsAdminCredential(const auth::Credentials& c) = 0;
  virtual Result<bool> GetEDPEnabled(const Context& ctx) = 0;
  virtual Error SetEDPEnabled(const Context& ctx, bool enabled) = 0;
  virtual Result<std::string> GetTikaURL(const Context& ctx) = 0;
  virtual Error SetTikaURL(const Context& ctx, const std::string& url) = 0;
  virtual Result<Logging> LogConfig(const Context& ctx) = 0;
  virtual Error SetLogConfig(const Context& ctx, Logging l) = 0;
  virtual Result<ReadCacheConfig> GetReadCacheConfig(const Context& ctx) = 0;
  virtual Error SetReadCacheConfig(const Context& ctx, const ReadCacheConfig& c) = 0;
  virtual Result<bool> S3ApiEnabled(const Context& ctx) = 0;
  virtual Error SetS3ApiEnabled(const Context& ctx, bool enabled) = 0;
  // The tuple holds the storage type and then the string, in the order in which
  // SetSecretStorageInfo takes them.
  virtual Result<std::tuple<conf::SecretsStorageType, std::string>> SecretStorageInfo(const Context& ctx) = 0;
  virtual Error SetSecretStorageInfo(const Context& ctx, const conf::SecretsStorageType& type,
                                     const std::string& hash) = 0;
  // Decodes a JSON object onto the file settings (members matched without
  // regard to letter case); "backends", "buckets", "simpleRegions" and
  // "compositeRegions" are accepted and dropped.
  virtual Error UnmarshalJSON(std::string_view json) = 0;
};

}  // namespace vorerero::bridge
