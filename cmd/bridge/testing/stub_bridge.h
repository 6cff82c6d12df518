// StubBridge: a Bridge whose every operation fails with "not faked" (or
// answers an empty value), for tests that fake the few operations their
// code calls by overriding them.
#pragma once

#include "cmd/bridge/bridge.h"

namespace vorerero::bridge::testing {

// Gives tests a base to derive from, so that a fake defines just the operations its test reaches.
// Operations that return Error or Result answer through errNotFaked, which makes an unplanned call
// show up as a failure in the code under test. The five with no way to report an error do nothing
// or return a default value, so an unplanned call to one of them goes unnoticed. No operation
// calls another and the class adds no data of its own, so overriding one leaves the others as they
// are, and calls may come in any order.
class StubBridge : public Bridge {
 public:
  // Builds a new Error on each call with the same text for every operation, so the message alone
  // does not tell which one was reached. Being public and static, it can also serve a derived fake
  // that fails an operation for some inputs only.
  static Error errNotFaked() { return errors::New("not faked"); }

  Error AddBackend(const Context&, conf::Backend&, const std::string&, const std::string&, const std::string&,
                   bool) override {
    return errNotFaked();
  }
  // Unexpected puts the error in the failure side of the Result, so there is no Backend to read:
  // callers must test the Result before they use its value.
  Result<conf::Backend> GetBackend(const Context&, const UUID&) override { return Unexpected(errNotFaked()); }
  Result<conf::Backend> GetBackendByName(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  // A failure and not an empty list, so code under test cannot mistake an operation nobody faked
  // for a setup without backends.
  Result<BackendList> GetBackends(const Context&) override { return Unexpected(errNotFaked()); }
  Error RetireBackend(const Context&, const UUID&) override { return errNotFaked(); }
  Error DeleteBackend(const Context&, const UUID&) override { return errNotFaked(); }
  Result<std::shared_ptr<cmd::ObjectLayer>> NewBackendClient(const Context&, const conf::Backend&,
                                                             const std::string&) override {
    return Unexpected(errNotFaked());
  }
  // Returns nothing, so it has no way to say that it was not faked; a test that cares whether the
  // check was started must override this and record the call.
  void RunBackendHealthCheck(const Context&, const conf::Backend&) override {}
  Error AddBucket(const Context&, const std::string&, const std::string&) override { return errNotFaked(); }
  Error AddRegion(const Context&, const UUID&, const std::string&, const std::string&) override {
    return errNotFaked();
  }
  Error AddUpstreamBuckets(const Context&, const conf::VirtualBucket&, const conf::VirtualRegion&) override {
    return errNotFaked();
  }
  Result<UUID> AddVirtualRegion(const Context&, const std::string&, const std::vector<std::string>&, int64_t, bool,
                                const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<conf::VirtualRegion> DefaultVirtualRegion(const Context&) override { return Unexpected(errNotFaked()); }
  Error DeleteBucket(const Context&, const std::string&) override { return errNotFaked(); }
  Error DeleteBucketLifecycleConfiguration(const Context&, const UUID&) override { return errNotFaked(); }
  Error DeleteRegion(const Context&, const std::string&) override { return errNotFaked(); }
  Error DeleteUpstreamBuckets(const Context&, const conf::VirtualBucket&, const conf::VirtualRegion&) override {
    return errNotFaked();
  }
  Result<RegionList> GetActiveRegionsNew(const Context&) override { return Unexpected(errNotFaked()); }
  // The three lookups of a single bucket fail independently: a fake of GetBucket does not serve
  // GetBucketByIDInAnyState or GetBucketInAnyState, so code that uses several of them needs each
  // one overridden.
  Result<conf::VirtualBucket> GetBucket(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<conf::VirtualBucket> GetBucketByIDInAnyState(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<conf::VirtualBucket> GetBucketInAnyState(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<lifecycle::Config> GetBucketLifecycleConfiguration(const Context&, const UUID&) override {
    return Unexpected(errNotFaked());
  }
  Result<BucketList> GetBuckets(const Context&) override { return Unexpected(errNotFaked()); }
  Result<conf::VirtualRegion> GetReadCacheVirtualRegion(const Context&) override { return Unexpected(errNotFaked()); }
  Result<conf::VirtualRegion> GetVirtualRegionByID(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<conf::VirtualRegion> GetVirtualRegionByName(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<conf::VirtualRegion> GetWriteBackCacheVirtualRegion(const Context&) override {
    return Unexpected(errNotFaked());
  }
  Error RetireBucket(const Context&, const std::string&) override { return errNotFaked(); }
  Error SetBucketEncryption(const Context&, const std::string&, bool) override { return errNotFaked(); }
  Error SetBucketLifecycleConfiguration(const Context&, const UUID&, const lifecycle::Config&) override {
    return errNotFaked();
  }
  Error SetBucketVersioning(const Context&, const std::string&, const std::string&) override { return errNotFaked(); }
  Error SetDefaultRegion(const Context&, const std::string&) override { return errNotFaked(); }
  Error SetVirtualRegion(const Context&, conf::VirtualBucket, conf::VirtualRegion) override { return errNotFaked(); }
  Error UpdateRegion(const Context&, const std::string&, const std::string&, const std::string&,
                     const std::string&) override {
    return errNotFaked();
  }
  // The failed Result is not the answer false: testing the Result tells whether there is an answer
  // at all, and the bool inside it is the answer.
  Result<bool> VirtualRegionByNameExists(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<RegionList> VirtualRegionsByBackendNames(const Context&, const std::vector<std::string>&) override {
    return Unexpected(errNotFaked());
  }
  Error AddKMSProvider(const Context&, const std::string&, const std::string&, const std::string&,
                       const conf::KMSProviderMetadata&, const std::vector<std::string>&) override {
    return errNotFaked();
  }
  Result<KMSProvider> DefaultKMS(const Context&) override { return Unexpected(errNotFaked()); }
  Error DeleteKMSProvider(const Context&, const std::string&) override { return errNotFaked(); }
  // Callers can meet three outcomes: an error, success with an empty optional, and success with a
  // provider. This gives the first, so a fake that wants the second must return an empty optional
  // itself.
  Result<std::optional<KMSProvider>> GetKMSProvider(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Result<std::vector<KMSProvider>> GetKMSProviders(const Context&) override { return Unexpected(errNotFaked()); }
  Result<bool> IsBucketEncryptionEnabled(const Context&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Error RevokeActiveKMSKey(const Context&, const std::string&) override { return errNotFaked(); }
  Result<Key> RotateKMSKey(const Context&, const std::string&, const std::string&) override {
    return Unexpected(errNotFaked());
  }
  Error SetDefaultKMS(const Context&, const std::string&) override { return errNotFaked(); }
  // With no Result to carry an error, this and the two getters below return a default-made value,
  // which code under test will take for real configuration.
  BrxCacheConfig CacheConfig() const override { return {}; }
  std::string DSN() const override { return {}; }
  SecretsConfig GetSecretsConfig() const override { return {}; }
  Result<admin::VorereroCredential> GetCredential(const std::string&) override { return Unexpected(errNotFaked()); }
  // Each credential counts as not admin, so code under test takes its non-admin path unless a fake
  // overrides this.
  bool IsAdminCredential(const auth::Credentials&) override { return false; }
  Result<bool> GetEDPEnabled(const Context&) override { return Unexpected(errNotFaked()); }
  Error SetEDPEnabled(const Context&, bool) override { return errNotFaked(); }
  Result<std::string> GetTikaURL(const Context&) override { return Unexpected(errNotFaked()); }
  Error SetTikaURL(const Context&, const std::string&) override { return errNotFaked(); }
  Result<Logging> LogConfig(const Context&) override { return Unexpected(errNotFaked()); }
  Error SetLogConfig(const Context&, Logging) override { return errNotFaked(); }
  Result<ReadCacheConfig> GetReadCacheConfig(const Context&) override { return Unexpected(errNotFaked()); }
  Error SetReadCacheConfig(const Context&, const ReadCacheConfig&) override { return errNotFaked(); }
  Result<bool> S3ApiEnabled(const Context&) override { return Unexpected(errNotFaked()); }
  Error SetS3ApiEnabled(const Context&, bool) override { return errNotFaked(); }
  Result<std::tuple<conf::SecretsStorageType, std::string>> SecretStorageInfo(const Context&) override {
    return Unexpected(errNotFaked());
  }
  Error SetSecretStorageInfo(const Context&, const conf::SecretsStorageType&, const std::string&) override {
    return errNotFaked();
  }
  // Fails for well-formed JSON too, since the text is not read.
  Error UnmarshalJSON(std::string_view) override { return errNotFaked(); }
};

}  // namespace vorerero::bridge::testing
