// The argument records of the console's administration methods: settings,
// regions, key management and bucket switches. Replies are written by the
// method that answers them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/webrpc/params.h"
#include "pkg/policy/condition/values.h"

namespace vorerero::cmd::webrpc {

// Settings.
struct SetUITimezoneArgs {
  std::string UITimezone;
  // Pairs the key on the wire with the member that receives its value. Clients depend on the
  // spelling of the key, while the member can be renamed freely. The other records here work the
  // same way.
  void Fields(ParamReader& p) { p.Field("uiTimezone", UITimezone); }
};
struct PathSuggestionsArgs {
  std::string Path;
  void Fields(ParamReader& p) { p.Field("path", Path); }
};
struct SetReadCacheConfigReq {  // ReadCacheConfig embedded
  // The integers start at zero because int64_t has no initial value of its own; without it, a key
  // that is not read could leave them indeterminate.
  int64_t Expiry = 0;
  int64_t MaxUse = 0;
  std::vector<std::string> Regions;
  void Fields(ParamReader& p) {
    p.Field("expiry", Expiry);
    p.Field("maxUse", MaxUse);
    p.Field("regions", Regions);
  }
};
// Also used as a nested record: LogConfigContainer holds one under "console".
struct ConsoleLoggingArgs {
  bool Enabled = false;
  void Fields(ParamReader& p) { p.Field("enabled", Enabled); }
};
struct FileLoggingArgs {
  bool Enabled = false;
  std::string Path;
  void Fields(ParamReader& p) {
    p.Field("enabled", Enabled);
    p.Field("path", Path);
  }
};
// Its two members are records with their own Fields, so the request is nested: {"console":
// {"enabled": true}, "file": {"enabled": true, "path": "/var/log/x"}}.
struct LogConfigContainer {  // Logging embedded; "uiVersion" is ignored
  ConsoleLoggingArgs Console;
  FileLoggingArgs File;
  void Fields(ParamReader& p) {
    p.Field("console", Console);
    p.Field("file", File);
  }
};
struct SetS3ApiStateReq {
  // The flag is phrased in the negative, so its initial false asks for an API that is not
  // disabled.
  bool S3ApiDisabled = false;
  void Fields(ParamReader& p) { p.Field("s3ApiDisabled", S3ApiDisabled); }
};

// Regions.
struct SetDefaultRegionArgs {
  std::string Region;
  void Fields(ParamReader& p) { p.Field("region", Region); }
};
struct AddRegionArgs {
  std::string BackendID;
  std::string Region;
  // Carried by the key "vRegion"; CreateVirtualBucketArgs spells its own key "vregion", so the two
  // cannot be swapped in a client.
  std::string VRegion;
  void Fields(ParamReader& p) {
    p.Field("backendID", BackendID);
    p.Field("region", Region);
    p.Field("vRegion", VRegion);
  }
};
// Nothing is validated here: any of the four texts may be empty, and the method that takes the
// record has to decide what an empty one means.
struct UpdateRegionArgs {
  std::string BackendID;
  std::string Region;
  std::string NewVRegion;
  std::string NewRegion;
  void Fields(ParamReader& p) {
    p.Field("backendID", BackendID);
    p.Field("region", Region);
    p.Field("newVRegion", NewVRegion);
    p.Field("newRegion", NewRegion);
  }
};
struct RemoveRegionArgs {
  std::string Region;
  void Fields(ParamReader& p) { p.Field("region", Region); }
};
struct AddCompositeRegionArgs {
  std::string Name;
  std::vector<std::string> SimpleRegions;
  std::string Dispersal;
  // Signed, so a negative count can arrive here; checking the range is left to the method that
  // uses it.
  int64_t DataShards = 0;
  int64_t ParityShards = 0;  // decoded, never used: the parity is what the data shards leave
  std::string Profile;
  bool DiscardDataShards = false;
  void Fields(ParamReader& p) {
    p.Field("name", Name);
    p.Field("simpleRegions", SimpleRegions);
    p.Field("dispersal", Dispersal);
    p.Field("dataShards", DataShards);
    p.Field("parityShards", ParityShards);
    p.Field("profile", Profile);
    p.Field("discardDataShards", DiscardDataShards);
  }
};
struct RemoveCompositeRegionsArgs {
  std::vector<std::string> Names;
  void Fields(ParamReader& p) { p.Field("names", Names); }
};

// Key management and bucket switches.
struct KMSNameArgs {  // RevokeEncryptionKeyArgs and SetDefaultKMSArgs
  std::string Name;
  void Fields(ParamReader& p) { p.Field("name", Name); }
};
struct UpdateBucketEncryptionArgs {
  std::string BucketName;
  // A plain bool cannot tell an omitted key from an explicit false; a change that needs the
  // difference has to use an optional.
  bool EncryptionEnabled = false;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("encryptionEnabled", EncryptionEnabled);
  }
};
struct UpdateBucketCachingArgs {
  std::string BucketName;
  bool CachingEnabled = false;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("cachingEnabled", CachingEnabled);
  }
};
struct UpdateBucketVersioningArgs {
  std::string BucketName;
  // A text, unlike the bool switches of the two records above, so it can carry more than two
  // states; its value is not checked here.
  std::string Versioning;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("versioning", Versioning);
  }
};

// Sync jobs, bucket policies and the permission query.
struct GetSyncConfigArgs {
  std::string VBucket;
  void Fields(ParamReader& p) { p.Field("vBucket", VBucket); }
};
struct GetBucketPolicyArgs {  // also DeleteBucketPolicy's
  std::string BucketName;
  void Fields(ParamReader& p) { p.Field("bucketName", BucketName); }
};
// The policy comes as one string and not as a nested object, so the sender has to escape its
// quotes and the method has to parse the text in a second step.
struct PutBucketPolicyArgs {
  std::string BucketName;
  std::string PolicyDocument;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("policyDocument", PolicyDocument);
  }
};
struct S3ActionCheckArgs {
  std::string BucketName;
  std::string ObjectName;
  std::string Action;
  // The member has the same name as its type, which is why the type is written with its full
  // namespace. ParamReader must know how to read this type, as it is neither a plain value nor a
  // record declared here.
  policy::condition::ConditionValues ConditionValues;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("objectName", ObjectName);
    p.Field("action", Action);
    p.Field("conditionValues", ConditionValues);
  }
};

// Backends, buckets and moves between regions.
struct AddBackendArgs {
  std::string Name;
  std::string Endpoint;
  std::string Protocol;
  std::string AccessKey;
  std::string SecretKey;
  std::string ProjectID;
  std::string ProjectName;
  std::string UserDomain;
  std::string TenantDomain;
  std::string TrustID;
  // A map holds each upstream region once, but several may point to the same virtual region, as in
  // {"eu-1": "a", "eu-2": "a"}.
  std::map<std::string, std::string> Regions;  // upstream region to simple virtual region
  std::string KeyFile;
  std::string SecretsStorage;
  bool SkipConnectivityCheck = false;
  // A member without a line here is never filled from the request and keeps its initial value, so
  // a new member needs both its declaration and its key.
  void Fields(ParamReader& p) {
    p.Field("name", Name);
    p.Field("endpoint", Endpoint);
    p.Field("protocol", Protocol);
    p.Field("accessKey", AccessKey);
    p.Field("secretKey", SecretKey);
    // This key and "trustId" end in "Id", whereas the region records use "backendID"; keep both
    // spellings as clients send them.
    p.Field("projectId", ProjectID);
    p.Field("projectName", ProjectName);
    p.Field("userDomain", UserDomain);
    p.Field("tenantDomain", TenantDomain);
    p.Field("trustId", TrustID);
    p.Field("regions", Regions);
    p.Field("keyFile", KeyFile);
    p.Field("secretsStorage", SecretsStorage);
    p.Field("skipConnectivityCheck", SkipConnectivityCheck);
  }
};
struct RemoveBackendArgs {
  std::string ID;
  void Fields(ParamReader& p) { p.Field("id", ID); }
};
struct CreateVirtualBucketArgs {
  std::string VRegion;
  std::string Name;
  void Fields(ParamReader& p) {
    p.Field("vregion", VRegion);
    p.Field("name", Name);
  }
};
struct CreateSyncArgs {
  // Carries one bucket and one target, so syncing several buckets takes a request for each.
  std::string Bucket;
  std::string TargetRegion;  // a virtual region id
  void Fields(ParamReader& p) {
    p.Field("bucket", Bucket);
    p.Field("targetRegion", TargetRegion);
  }
};
struct VorereroRemoveBucketsArgs {
  // Several buckets go in one request; the list may be empty or name a bucket twice, as nothing
  // here removes duplicates.
  std::vector<std::string> BucketNames;
  void Fields(ParamReader& p) { p.Field("bucketNames", BucketNames); }
};
struct EmptyBucketArgs {
  std::string BucketName;
  // Starts false, so deleting versions has to be asked for explicitly.
  bool VersionDelete = false;
  void Fields(ParamReader& p) {
    p.Field("bucketName", BucketName);
    p.Field("versionDelete", VersionDelete);
  }
};

}  // namespace vorerero::cmd::webrpc
