// bridgeConfig: the configuration facade, the one implementation of Bridge.
// It owns the database handle, the configuration store, the task runner and
// the key-source cache for the life of the process; the subsystems it calls
// are reached through Services.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "cmd/bridge/admin/credentials.h"
#include "cmd/bridge/bridge.h"
#include "cmd/bridge/router/routing.h"
#include "cmd/bridge/ws/hub.h"
#include "cmd/metrics/bridge_metrics.h"
#include "internal/synceng/engine.h"
#include "pkg/conf/storage.h"
#include "pkg/iamsys/bucket_policy.h"
#include "pkg/iamsys/handles.h"
#include "pkg/pdb/db.h"
#include "pkg/secrets/storage/secrets.h"
#include "pkg/task/runner.h"

namespace vorerero::bridge {

// The subsystems the facade calls; the defaults are the process's own.
struct Services {
  std::function<Result<std::shared_ptr<secrets::SecretsStorage>>(const std::string& id)> secretsStorage =
      secrets::Storage;
  std::shared_ptr<router::Routing> routing = router::unavailableRouting();
  ws::Hub* hub = &ws::ProcessHub();
  // The process's sync engine; null until start-up has made it.
  std::function<synceng::Engine*()> syncEngine = [] { return synceng::DefaultEngine().get(); };
  std::function<void(const std::string& bucket)> onBucketDeleted = iamsys::OnBucketDeleted;
  std::function<Result<std::shared_ptr<const iamsys::AccessKeyUser>>(const Context&, const std::string& accessKeyID)>
      accessKeyUser = iamsys::GetAccessKeyUser;
  admin::CredentialLookup* credentials = &admin::ProcessCredentialLookup();
  // The lifecycle store; none: the one on the facade's database.
  std::shared_ptr<lifecycle::Store> lifecycle;
  // The Vault-use gauge of the metrics.
  std::function<void(const std::string& label, double value)> setVaultInUse =
      [](const std::string& label, double value) { cmd::updateVaultStatus(value != 0, label); };
  // Key sources by provider type.
  std::function<std::shared_ptr<kms::KMS>(const conf::KMSProvider&, std::shared_ptr<conf::Storage>,
                                          std::shared_ptr<secrets::SecretsStorage>)>
      newVorereroKMS = [](const conf::KMSProvider& p, std::shared_ptr<conf::Storage> store,
                          std::shared_ptr<secrets::SecretsStorage> secrets) {
        return kms::NewVorereroKMS(p.Name, std::move(store), std::move(secrets));
      };
  std::function<Result<std::shared_ptr<kms::KMS>>(const conf::VaultKMS&, std::chrono::nanoseconds,
                                                  const std::vector<std::string>&)>
      newVaultKMS = [](const conf::VaultKMS& v, std::chrono::nanoseconds d, const std::vector<std::string>& c) {
        return kms::NewVaultKMS(v.Endpoint, v.EnginePath, v.AuthType, d, c);
      };
};

// Key sources per KMS provider id. A key source the map drops (a deleted
// provider's, or the loser of two callers racing to add one) closes when
// its last user lets go of it: key managers close in their destructors.
class keySourceMap {
 public:
  std::shared_ptr<kms::KMS> get(const UUID& id);
  // Adds k unless id has a key source already; gives the one kept.
  std::shared_ptr<kms::KMS> put(const UUID& id, const std::shared_ptr<kms::KMS>& k);
  void remove(const UUID& id);

 private:
  std::shared_mutex mu_;  // guards sources_; both operations take it exclusively
  std::map<UUID, std::shared_ptr<kms::KMS>> sources_;
};

class bridgeConfig final : public Bridge {
 public:
  bridgeConfig(FileConfig file, pdb::DB db, std::shared_ptr<conf::Storage> storage,
               std::shared_ptr<task::Runner> runner, Services services = {});

  conf::Storage& Storage() const { return *storage_; }
  const pdb::DB& DB() const { return db_; }
  // The process's task runner, held back until start-up releases it.
  const std::shared_ptr<task::Runner>& TaskRunner() const { return runner_; }
  const std::shared_ptr<router::Routing>& Routing() const { return services_.routing; }
  const std::shared_ptr<lifecycle::Store>& LifecycleStore() const { return services_.lifecycle; }
  const CertKeyPairConfig& HTTPS() const { return file_.HTTPS; }

  // Backends.
  Error AddBackend(const Context& ctx, conf::Backend& backend, const std::string& accessKey,
                   const std::string& secretKey, const std::string& keyFile, bool skipConnectivityCheck) override;
  Result<conf::Backend> GetBackend(const Context& ctx, const UUID& id) override;
  Result<conf::Backend> GetBackendByName(const Context& ctx, const std::string& name) override;
  Result<BackendList> GetBackends(const Context& ctx) override;
  Error RetireBackend(const Context& ctx, const UUID& id) override;
  Error DeleteBackend(const Context& ctx, const UUID& id) override;
  Result<std::shared_ptr<cmd::ObjectLayer>> NewBackendClient(const Context& ctx, const conf::Backend& b,
                                                             const std::string& upstreamRegion) override;
  void RunBackendHealthCheck(const Context& ctx, const conf::Backend& b) override;

  // Regions and virtual buckets.
  Error AddBucket(const Context& ctx, const std::string& bucket, const std::string& region) override;
  Error AddRegion(const Context& ctx, const UUID& backendID, const std::string& upstreamRegion,
                  const std::string& virtualRegion) override;
  Error AddUpstreamBuckets(const Context& ctx, const conf::VirtualBucket& bucket,
                           const conf::VirtualRegion& region) override;
  Result<UUID> AddVirtualRegion(const Context& ctx, const std::string& name, const std::vector<std::string>& upstreams,
                                int64_t dataShards, bool discardDataShards,
                                const std::string& performanceProfile) override;
  Result<conf::VirtualRegion> DefaultVirtualRegion(const Context& ctx) override;
  Error DeleteBucket(const Context& ctx, const std::string& bucketID) override;
  Error DeleteBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID) override;
  Error DeleteRegion(const Context& ctx, const std::string& name) override;
  Error DeleteUpstreamBuckets(const Context& ctx, const conf::VirtualBucket& bucket,
                              const conf::VirtualRegion& region) override;
  Result<RegionList> GetActiveRegionsNew(const Context& ctx) override;
  Result<conf::VirtualBucket> GetBucket(const Context& ctx, const std::string& name) override;
  Result<conf::VirtualBucket> GetBucketByIDInAnyState(const Context& ctx, const std::string& id) override;
  Result<conf::VirtualBucket> GetBucketInAnyState(const Context& ctx, const std::string& name) override;
  Result<lifecycle::Config> GetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID) override;
  Result<BucketList> GetBuckets(const Context& ctx) override;
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context& ctx) override;
  Result<conf::VirtualRegion> GetVirtualRegionByID(const Context& ctx, const std::string& id) override;
  Result<conf::VirtualRegion> GetVirtualRegionByName(const Context& ctx, const std::string& name) override;
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context& ctx) override;
  Error RetireBucket(const Context& ctx, const std::string& name) override;
  Error SetBucketCaching(const Context& ctx, const std::string& bucket, bool caching);
  Error SetBucketEncryption(const Context& ctx, const std::string& bucket, bool enabled) override;
  Error SetBucketLifecycleConfiguration(const Context& ctx, const UUID& bucketID, const lifecycle::Config& c) override;
  Error SetBucketVersioning(const Context& ctx, const std::string& bucket, const std::string& versioning) override;
  Error SetDefaultRegion(const Context& ctx, const std::string& name) override;
  Error SetVirtualRegion(const Context& ctx, conf::VirtualBucket bucket, conf::VirtualRegion region) override;
  Error UpdateRegion(const Context& ctx, const std::string& backendName, const std::string& upstreamRegion,
                     const std::string& newUpstreamRegion, const std::string& newVirtualRegion) override;
  Result<bool> VirtualRegionByNameExists(const Context& ctx, const std::string& name) override;
  Result<RegionList> VirtualRegionsByBackendNames(const Context& ctx,
                                                  const std::vector<std::string>& backendNames) override;

  // Key management.
  Error AddKMSProvider(const Context& ctx, const std::string& name, const std::string& masterKeyID,
                       const std::string& masterKey, const conf::KMSProviderMetadata& metadata,
                       const std::vector<std::string>& credentials) override;
  Result<KMSProvider> DefaultKMS(const Context& ctx) override;
  Error DeleteKMSProvider(const Context& ctx, const std::string& name) override;
  Result<std::optional<KMSProvider>> GetKMSProvider(const Context& ctx, const std::string& name) override;
  Result<std::vector<KMSProvider>> GetKMSProviders(const Context& ctx) override;
  Result<bool> IsBucketEncryptionEnabled(const Context& ctx, const std::string& bucket) override;
  Error RevokeActiveKMSKey(const Context& ctx, const std::string& provider) override;
  Result<Key> RotateKMSKey(const Context& ctx, const std::string& provider, const std::string& masterKey) override;
  Error SetDefaultKMS(const Context& ctx, const std::string& provider) override;

  // Settings and credentials.
  BrxCacheConfig CacheConfig() const override { return file_.Cache; }
  std::string DSN() const override { return file_.DataSourceName; }
  SecretsConfig GetSecretsConfig() const override { return file_.Secrets; }
  Result<admin::VorereroCredential> GetCredential(const std::string& accessKey) override;
  Result<std::string> GetCredentialName(const Context& ctx, const std::string& accessKey);
  bool IsAdminCredential(const auth::Credentials& c) override;
  Result<bool> GetEDPEnabled(const Context& ctx) override;
  Error SetEDPEnabled(const Context& ctx, bool enabled) override;
  Result<std::string> GetTikaURL(const Context& ctx) override;
  Error SetTikaURL(const Context& ctx, const std::string& url) override;
  Result<Logging> LogConfig(const Context& ctx) override;
  Error SetLogConfig(const Context& ctx, Logging l) override;
  Result<ReadCacheConfig> GetReadCacheConfig(const Context& ctx) override;
  Error SetReadCacheConfig(const Context& ctx, const ReadCacheConfig& c) override;
  Result<bool> S3ApiEnabled(const Context& ctx) override;
  Error SetS3ApiEnabled(const Context& ctx, bool enabled) override;
  Result<std::tuple<conf::SecretsStorageType, std::string>> SecretStorageInfo(const Context& ctx) override;
  Error SetSecretStorageInfo(const Context& ctx, const conf::SecretsStorageType& type,
                             const std::string& hash) override;
  Error UnmarshalJSON(std::string_view json) override;

 private:
  // What a call of AddBackend wrote to the secrets storage.
  enum class writtenCredentials { none, pair, json };

  void notify();
  Error addBackendCredentials(const Context& ctx, const conf::Backend& b, const std::string& accessKey,
                              const std::string& secretKey, const std::string& keyFile, bool skip,
                              writtenCredentials& wrote);
  void cleanUpBackend(const Context& ctx, const conf::Backend& b, writtenCredentials written);
  Result<std::shared_ptr<kms::KMS>> getKMSProviderKeySource(const Context& ctx, const conf::KMSProvider& p);
  Result<std::shared_ptr<kms::KMS>> createKMSProviderKeySource(const Context& ctx, const conf::KMSProvider& p,
                                                               const std::vector<std::string>& credentials);
  Result<KMSProvider> withKeySource(const Context& ctx, const conf::KMSProvider& p);

  FileConfig file_;
  pdb::DB db_;
  std::shared_ptr<conf::Storage> storage_;
  std::shared_ptr<task::Runner> runner_;
  Services services_;
  keySourceMap keySourceCache_;
};

// The process's one task type registry. Start-up registers the task types
// in it before the task runner is built over it; it starts empty.
// Thread safety: the registry carries its own lock.
std::shared_ptr<task::TypeRegistry> taskTypeRegistry();

// Loads the properties file at path (VORERERO_DSN, when set and not empty,
// replaces its dsn), connects and migrates the database and creates the
// task runner, whose cancellation is registered as a shutdown hook.
Result<std::unique_ptr<bridgeConfig>> loadVorereroConfig(const Context& ctx, const std::string& path);

}  // namespace vorerero::bridge
