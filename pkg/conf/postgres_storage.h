// PostgresStorage: the Storage of the configuration model over PostgreSQL.
// It keeps no state of its own: every change is one serializable
// transaction through RunTransactionWithRetry, and every read outside a
// change goes through the handle's configuration cache (pdb::ConfigCache,
// when the handle has one), so a read the cache holds costs no statement.
//
// Thread safety: safe from any number of threads.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "pkg/conf/storage.h"
#include "pkg/pdb/db.h"
#include "pkg/pdb/transaction.h"

namespace vorerero::conf {

// Implements the Storage interface on a database handle, with private helpers beneath the public
// operations. Control for a change passes through change(), which hands a body to
// RunTransactionWithRetry with db_ and retry_, then reports the change to the handle whatever the
// outcome. A body can run again after a serialization failure, so it must be repeatable: whatever
// it collects in captured variables has to be reset at its start. An error from change() does not
// prove that nothing was stored, because the COMMIT may have succeeded and only its answer been
// lost.
class PostgresStorage final : public Storage {
 public:
  // db: the handle Connect returned; xpg: its second pool (kept, unused by
  // the configuration operations). retry replaces the waits between
  // attempts (tests); the default waits as RunTransactionWithRetry does.
  PostgresStorage(pdb::DB db, pdb::Pool xpg, pdb::RetryPolicy retry = {})
      : db_(std::move(db)), xpg_(std::move(xpg)), retry_(std::move(retry)) {}

  // Stores a replication or erasure region over existing upstream regions
  // of active backends (AddVirtualRegion sends composite regions here).
  Error AddCompositeVirtualRegion(const Context& ctx, conf::VirtualRegion& region);
  // Closes the main pool.
  Error Close();

  // As with the other methods marked override, the signature has to match the one in Storage
  // exactly; a changed parameter or result type must be changed there too, or the class no longer
  // compiles.
  Error ActivateBackend(const Context& ctx, const std::string& name) override;
  // Both ids have the same type, bucket first and region second, so the compiler accepts them
  // swapped. RemoveUpstreamBuckets and RetireUpstreamBuckets take them in the same order.
  Error ActivateUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                                const UUID& virtual_region_id) override;
  Error ActivateVirtualBucket(const Context& ctx, const std::string& name) override;
  // The record comes by non-const reference, so the call may write to the caller's object. A
  // caller who still needs the former values must copy them first.
  Error AddBackend(const Context& ctx, conf::Backend& backend) override;
  Error AddKMSProvider(const Context& ctx, KMSProvider& provider, const std::string& master_key_id) override;
  Error AddSimpleVirtualRegion(const Context& ctx, conf::VirtualRegion& region) override;
  // Unlike AddBackend, this takes its records as const, so the caller's objects stay as they were
  // and only success or failure comes back.
  Error AddUpstreamBuckets(const Context& ctx, const std::vector<UpstreamBucket>& buckets) override;
  // Two strings side by side: the bucket's name, then the region's. Swapping them compiles without
  // a warning.
  Result<conf::VirtualBucket> AddVirtualBucket(const Context& ctx, const std::string& name,
                                               const std::string& region_name) override;
  Error AddVirtualRegion(const Context& ctx, conf::VirtualRegion& region) override;
  // Inside the class the plain name Backend means this method, which hides the record type of the
  // same name. Signatures therefore write conf::Backend, and conf::VirtualBucket needs its prefix
  // for the same reason.
  Result<conf::Backend> Backend(const Context& ctx, const UUID& id) override;
  Result<conf::Backend> BackendByName(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<conf::Backend>>> Backends(const Context& ctx, const States& states) override;
  Result<KMSProvider> DefaultKMSProvider(const Context& ctx) override;
  Result<conf::VirtualRegion> DefaultVirtualRegion(const Context& ctx) override;
  // If deleted is called from a transaction body, a retry calls it again, so it should have no
  // effect that cannot be repeated.
  Error DeleteKMSProviderByName(const Context& ctx, const std::string& name,
                                const DeletedKMSProviderFunc& deleted) override;
  // The Result has to be tested before its value: a Result that holds false still counts as
  // success, so `if (r)` asks whether the read worked and `*r` whether the setting is on. The same
  // holds for the other methods that return Result<bool>.
  Result<bool> EDPEnabled(const Context& ctx) override;
  Result<std::vector<std::shared_ptr<EncryptionKey>>> EncryptionKeysByKMSProvider(const Context& ctx,
                                                                                  const std::string& name) override;
  Result<KMSProvider> KMSProviderByName(const Context& ctx, const std::string& name) override;
  Result<std::vector<std::shared_ptr<KMSProvider>>> KMSProviders(const Context& ctx) override;
  // The two flags differ only by position in the tuple. SetLogConfig takes console before file, so
  // a change to either order must keep both methods in step.
  Result<std::tuple<bool, bool, std::string>> LogConfig(const Context& ctx) override;
  Result<bool> LogConsoleEnabled(const Context& ctx) override;
  Result<bool> LogFileEnabled(const Context& ctx) override;
  Result<std::string> LogFilePath(const Context& ctx) override;
  // The first two elements are both int64_t, so a mix-up goes unnoticed by the compiler.
  // SetReadCacheConfig names its matching parameters expiry, max_use and cached_regions, in that
  // order.
  Result<std::tuple<int64_t, int64_t, std::vector<std::string>>> ReadCacheConfig(const Context& ctx) override;
  Result<conf::VirtualRegion> ReadCacheVirtualRegion(const Context& ctx) override;
  Error RemoveBackend(const Context& ctx, const UUID& id) override;
  Error RemoveUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                              const UUID& virtual_region_id) override;
  Error RemoveVirtualBucket(const Context& ctx, const UUID& id) override;
  Error RemoveVirtualRegion(const Context& ctx, const UUID& id) override;
  Error RetireBackend(const Context& ctx, const UUID& id) override;
  Error RetireUpstreamBuckets(const Context& ctx, const UUID& virtual_bucket_id,
                              const UUID& virtual_region_id) override;
  Result<conf::VirtualBucket> RetireVirtualBucket(const Context& ctx, const std::string& name) override;
  Error RevokeActiveKMSKey(const Context& ctx, const std::string& name) override;
  // The rule given for deleted in DeleteKMSProviderByName applies to process and rotate as well: a
  // callback reached from a retried body must bear being called once per attempt.
  Result<EncryptionKey> RotateKMSKey(const Context& ctx, const std::string& name, const ProcessKeyFunc& process,
                                     const RotateKeyFunc& rotate) override;
  Result<bool> S3ApiEnabled(const Context& ctx) override;
  Result<std::tuple<SecretsStorageType, std::string>> SecretStorageInfo(const Context& ctx) override;
  Error SetDefaultKMSProvider(const Context& ctx, const std::string& name) override;
  Error SetDefaultVirtualRegion(const Context& ctx, const std::string& name) override;
  Error SetEDPEnabled(const Context& ctx, bool enabled) override;
  Error SetLogConfig(const Context& ctx, bool console_enabled, bool file_enabled,
                     const std::string& file_path) override;
  Error SetReadCacheConfig(const Context& ctx, int64_t expiry, int64_t max_use,
                           const std::vector<std::string>& cached_regions) override;
  Error SetS3ApiEnabled(const Context& ctx, bool enabled) override;
  Error SetSecretStorageInfo(const Context& ctx, const SecretsStorageType& type, const std::string& hash) override;
  Error SetTikaURL(const Context& ctx, const std::string& url) override;
  Error SetUITimezone(const Context& ctx, const std::string& timezone) override;
  Error SetVirtualBucketCaching(const Context& ctx, const std::string& name, bool caching) override;
  Error SetVirtualBucketEncryption(const Context& ctx, const std::string& name, bool enabled) override;
  Error SetVirtualBucketVersioning(const Context& ctx, const std::string& name, const std::string& versioning) override;
  Error SetVirtualRegion(const Context& ctx, const conf::VirtualBucket& bucket,
                         const conf::VirtualRegion& region) override;
  // The backend's name comes before the upstream name; both are strings, so their order is not
  // checked by the compiler.
  Result<conf::VirtualRegion> SimpleVirtualRegionByBackendNameAndUpstreamName(const Context& ctx,
                                                                              const std::string& backend_name,
                                                                              const std::string& upstream_name,
                                                                              const States& states) override;
  Result<std::string> TikaURL(const Context& ctx) override;
  Result<std::string> UITimezone(const Context& ctx) override;
  Error UpdateSimpleVirtualRegion(const Context& ctx, conf::VirtualRegion& region) override;
  Result<conf::VirtualBucket> VirtualBucket(const Context& ctx, const std::string& name, const States& states) override;
  Result<conf::VirtualBucket> VirtualBucketByID(const Context& ctx, const UUID& id, const States& states) override;
  Result<int64_t> VirtualBucketCount(const Context& ctx, const States& states) override;
  Result<std::vector<std::shared_ptr<conf::VirtualBucket>>> VirtualBuckets(const Context& ctx,
                                                                           const States& states) override;
  // The id is text here, while VirtualBucketByID takes a UUID. Text that is not a well-formed UUID
  // can therefore get as far as this call.
  Result<conf::VirtualRegion> VirtualRegionByID(const Context& ctx, const std::string& id,
                                                const States& states) override;
  Result<conf::VirtualRegion> VirtualRegionByName(const Context& ctx, const std::string& name,
                                                  const States& states) override;
  // There are three outcomes to tell apart: true, false and an error. Treating an error as false
  // would report a name as free when the read had merely failed.
  Result<bool> VirtualRegionByNameExists(const Context& ctx, const std::string& name, const States& states) override;
  Result<std::vector<std::shared_ptr<conf::VirtualRegion>>> VirtualRegions(const Context& ctx,
                                                                           const States& states) override;
  Result<std::vector<std::shared_ptr<conf::VirtualRegion>>> VirtualRegionsByBackendNames(
      const Context& ctx, const std::vector<std::string>& backend_names, const States& states) override;
  Result<conf::VirtualRegion> WriteBackCacheVirtualRegion(const Context& ctx) override;

 private:
  // Runs body in one serializable transaction, retried on serialization
  // failures; once it committed, the handle's configuration cache drops
  // what it holds.
  Error change(const Context& ctx, const pdb::TxBody& body) const;

  // The gateways row with only columns filled.
  Result<Gateway> getGatewayAttributes(const Context& ctx, std::string_view columns) const;
  // Locks the row, applies setter and writes the whole row back.
  Error setGateway(const Context& ctx, const std::function<Error(Gateway&)>& setter) const;
  // The name is a view, so the text behind it must stay alive until the call returns.
  Result<conf::VirtualRegion> getVirtualSystemRegion(const Context& ctx, std::string_view name) const;

  // Close() closes this handle's main pool, so it belongs after the last operation on this object.
  pdb::DB db_;
  // Close() leaves this pool as it is.
  pdb::Pool xpg_;
  // One policy serves each change() of this object; no operation takes one of its own.
  pdb::RetryPolicy retry_;
};

}  // namespace vorerero::conf
