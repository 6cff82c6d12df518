// A gmock Storage for the tests of packages that call the configuration
// store (the configuration facade, the admin API, the console).
#pragma once

#include <gmock/gmock.h>

#include "pkg/conf/storage.h"

namespace vorerero::conf::testing {

// Turns calls on Storage into gmock calls that a test can expect and answer, so no database takes
// part. The methods share no state: a setter changes nothing that a getter later returns, and the
// test arranges both sides itself. Without an action, an Error method returns a
// default-constructed Error, which means success, while a Result method can fail the call if its
// type has no default constructor. Return types stand in parentheses because a comma in a template
// argument list would otherwise split the macro's arguments. Expectations must be set before the
// code under test runs.
class MockStorage : public Storage {
 public:
  MOCK_METHOD((Error), ActivateBackend, (const Context&, const std::string&), (override));
  // Both ids are UUIDs, so swapped arguments still compile. The store takes the virtual bucket's
  // id first and the virtual region's second; an expectation that matches both catches a swap.
  MOCK_METHOD((Error), ActivateUpstreamBuckets, (const Context&, const UUID&, const UUID&), (override));
  MOCK_METHOD((Error), ActivateVirtualBucket, (const Context&, const std::string&), (override));
  // The record is a non-const reference, so an action can write to the caller's object, for
  // example with SetArgReferee<1>. The mock writes nothing by itself: an ID read back after the
  // call is what it was before.
  MOCK_METHOD((Error), AddBackend, (const Context&, conf::Backend&), (override));
  MOCK_METHOD((Error), AddKMSProvider, (const Context&, KMSProvider&, const std::string&), (override));
  MOCK_METHOD((Error), AddSimpleVirtualRegion, (const Context&, conf::VirtualRegion&), (override));
  MOCK_METHOD((Error), AddUpstreamBuckets, (const Context&, const std::vector<UpstreamBucket>&), (override));
  MOCK_METHOD((Result<conf::VirtualBucket>), AddVirtualBucket, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD((Error), AddVirtualRegion, (const Context&, conf::VirtualRegion&), (override));
  // Inside the class the plain name Backend finds this method, so the record type must be written
  // conf::Backend. The same holds for VirtualBucket.
  MOCK_METHOD((Result<conf::Backend>), Backend, (const Context&, const UUID&), (override));
  MOCK_METHOD((Result<conf::Backend>), BackendByName, (const Context&, const std::string&), (override));
  // Return copies the vector but not the records behind its pointers. With WillRepeatedly, a
  // change the code under test makes to a record shows up in the next answer too.
  MOCK_METHOD((Result<std::vector<std::shared_ptr<conf::Backend>>>), Backends, (const Context&, const States&),
              (override));
  MOCK_METHOD((Result<KMSProvider>), DefaultKMSProvider, (const Context&), (override));
  MOCK_METHOD((Result<conf::VirtualRegion>), DefaultVirtualRegion, (const Context&), (override));
  // The callback is only recorded as an argument. It runs if the test's action invokes it, for
  // example through InvokeArgument<2>.
  MOCK_METHOD((Error), DeleteKMSProviderByName, (const Context&, const std::string&, const DeletedKMSProviderFunc&),
              (override));
  // The answer has two layers: a Result that holds false is a successful call, not a failed one.
  // Code that tests only the Result takes "disabled" for "enabled", so a test should cover false
  // and an error separately.
  MOCK_METHOD((Result<bool>), EDPEnabled, (const Context&), (override));
  MOCK_METHOD((Result<std::vector<std::shared_ptr<EncryptionKey>>>), EncryptionKeysByKMSProvider,
              (const Context&, const std::string&), (override));
  MOCK_METHOD((Result<KMSProvider>), KMSProviderByName, (const Context&, const std::string&), (override));
  MOCK_METHOD((Result<std::vector<std::shared_ptr<KMSProvider>>>), KMSProviders, (const Context&), (override));
  MOCK_METHOD((Result<std::tuple<bool, bool, std::string>>), LogConfig, (const Context&), (override));
  MOCK_METHOD((Result<bool>), LogConsoleEnabled, (const Context&), (override));
  MOCK_METHOD((Result<bool>), LogFileEnabled, (const Context&), (override));
  MOCK_METHOD((Result<std::string>), LogFilePath, (const Context&), (override));
  MOCK_METHOD((Result<std::tuple<int64_t, int64_t, std::vector<std::string>>>), ReadCacheConfig, (const Context&),
              (override));
  MOCK_METHOD((Result<conf::VirtualRegion>), ReadCacheVirtualRegion, (const Context&), (override));
  MOCK_METHOD((Error), RemoveBackend, (const Context&, const UUID&), (override));
  MOCK_METHOD((Error), RemoveUpstreamBuckets, (const Context&, const UUID&, const UUID&), (override));
  MOCK_METHOD((Error), RemoveVirtualBucket, (const Context&, const UUID&), (override));
  MOCK_METHOD((Error), RemoveVirtualRegion, (const Context&, const UUID&), (override));
  MOCK_METHOD((Error), RetireBackend, (const Context&, const UUID&), (override));
  MOCK_METHOD((Error), RetireUpstreamBuckets, (const Context&, const UUID&, const UUID&), (override));
  MOCK_METHOD((Result<conf::VirtualBucket>), RetireVirtualBucket, (const Context&, const std::string&), (override));
  MOCK_METHOD((Error), RevokeActiveKMSKey, (const Context&, const std::string&), (override));
  // The two callbacks are arguments 2 and 3, counted from 0 with the context first; neither runs
  // unless an action calls it.
  MOCK_METHOD((Result<EncryptionKey>), RotateKMSKey,
              (const Context&, const std::string&, const ProcessKeyFunc&, const RotateKeyFunc&), (override));
  MOCK_METHOD((Result<bool>), S3ApiEnabled, (const Context&), (override));
  MOCK_METHOD((Result<std::tuple<SecretsStorageType, std::string>>), SecretStorageInfo, (const Context&), (override));
  MOCK_METHOD((Error), SetDefaultKMSProvider, (const Context&, const std::string&), (override));
  MOCK_METHOD((Error), SetDefaultVirtualRegion, (const Context&, const std::string&), (override));
  MOCK_METHOD((Error), SetEDPEnabled, (const Context&, bool), (override));
  MOCK_METHOD((Error), SetLogConfig, (const Context&, bool, bool, const std::string&), (override));
  MOCK_METHOD((Error), SetReadCacheConfig, (const Context&, int64_t, int64_t, const std::vector<std::string>&),
              (override));
  MOCK_METHOD((Error), SetS3ApiEnabled, (const Context&, bool), (override));
  MOCK_METHOD((Error), SetSecretStorageInfo, (const Context&, const SecretsStorageType&, const std::string&),
              (override));
  MOCK_METHOD((Error), SetTikaURL, (const Context&, const std::string&), (override));
  MOCK_METHOD((Error), SetUITimezone, (const Context&, const std::string&), (override));
  MOCK_METHOD((Error), SetVirtualBucketCaching, (const Context&, const std::string&, bool), (override));
  MOCK_METHOD((Error), SetVirtualBucketEncryption, (const Context&, const std::string&, bool), (override));
  MOCK_METHOD((Error), SetVirtualBucketVersioning, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD((Error), SetVirtualRegion, (const Context&, const conf::VirtualBucket&, const conf::VirtualRegion&),
              (override));
  MOCK_METHOD((Result<conf::VirtualRegion>), SimpleVirtualRegionByBackendNameAndUpstreamName,
              (const Context&, const std::string&, const std::string&, const States&), (override));
  // As the name is not overloaded, EXPECT_CALL may leave out the argument list and then matches
  // any context.
  MOCK_METHOD((Result<std::string>), TikaURL, (const Context&), (override));
  MOCK_METHOD((Result<std::string>), UITimezone, (const Context&), (override));
  MOCK_METHOD((Error), UpdateSimpleVirtualRegion, (const Context&, conf::VirtualRegion&), (override));
  // The state filter is not applied here. A test that depends on it has to match the States
  // argument, since the action's record comes back whatever its state.
  MOCK_METHOD((Result<conf::VirtualBucket>), VirtualBucket, (const Context&, const std::string&, const States&),
              (override));
  MOCK_METHOD((Result<conf::VirtualBucket>), VirtualBucketByID, (const Context&, const UUID&, const States&),
              (override));
  MOCK_METHOD((Result<int64_t>), VirtualBucketCount, (const Context&, const States&), (override));
  MOCK_METHOD((Result<std::vector<std::shared_ptr<conf::VirtualBucket>>>), VirtualBuckets,
              (const Context&, const States&), (override));
  // The id is a string here but a UUID in VirtualBucketByID, so matchers cannot be shared between
  // the two.
  MOCK_METHOD((Result<conf::VirtualRegion>), VirtualRegionByID, (const Context&, const std::string&, const States&),
              (override));
  MOCK_METHOD((Result<conf::VirtualRegion>), VirtualRegionByName, (const Context&, const std::string&, const States&),
              (override));
  MOCK_METHOD((Result<bool>), VirtualRegionByNameExists, (const Context&, const std::string&, const States&),
              (override));
  MOCK_METHOD((Result<std::vector<std::shared_ptr<conf::VirtualRegion>>>), VirtualRegions,
              (const Context&, const States&), (override));
  MOCK_METHOD((Result<std::vector<std::shared_ptr<conf::VirtualRegion>>>), VirtualRegionsByBackendNames,
              (const Context&, const std::vector<std::string>&, const States&), (override));
  MOCK_METHOD((Result<conf::VirtualRegion>), WriteBackCacheVirtualRegion, (const Context&), (override));
};

}  // namespace vorerero::conf::testing
