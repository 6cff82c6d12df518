// The console's JSON-RPC service "Web": the service object over the
// configuration facade and the object-layer chains, one member per method.
// Adding a method: its argument record in records.h (or a header of its
// group), a member here, its body in the group's .cpp, and one line in
// the table of web_handlers.cpp.
// Thread safety: built once at start-up, holds no mutable state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/admin/sync_jobs.h"
#include "cmd/bridge/bridge.h"
#include "cmd/middleware_layer.h"
#include "cmd/s3api/handlers.h"
#include "cmd/webrpc/admin_records.h"
#include "cmd/webrpc/frame.h"
#include "cmd/webrpc/identity_records.h"
#include "cmd/webrpc/records.h"
#include "pkg/conf/storage.h"

namespace vorerero::cmd::webrpc {

// What the methods reach besides the facade; the defaults are the process's.
struct webServices {
  s3Services s3;  // the registry, the routers and the facade per operation
  std::shared_ptr<bridge::admin::syncJobs> sync;
  bool isSSL = false;  // the server answers over TLS
  // The registry layer the object and metadata methods read and change
  // objects through (and EmptyBucket, for every region); empty:
  // newRegistryLayer over s3 (EmptyBucket: the registry over the bucket's
  // router). Tests wrap it to race a write in between a method's check and
  // its change.
  std::function<Result<std::shared_ptr<MiddlewareLayer>>()> registryLayer;

  // The administration methods: the configuration store (settings the
  // facade does not carry), the listen address start-up chose and the S3
  // API's URLs under it, and the admin REST handlers the master-key
  // endpoints hand on to (absent: those answer NotImplemented).
  std::shared_ptr<conf::Storage> store;
  std::string listenAddress;
  std::vector<std::string> apiEndpoints;
  std::shared_ptr<const bridge::admin::vorereroHandlers> admin;
};

class vorereroWebHandlers {
 public:
  vorereroWebHandlers(std::shared_ptr<bridge::Bridge> bridge, webServices services)
      : bridge_(std::move(bridge)), services_(std::move(services)) {}

  // Sign-in and start-up (signin_methods.cpp).
  Reply ServerInfo(Call& c, const WebGenericArgs& a) const;
  Reply Login(Call& c, const LoginArgs& a) const;
  Reply IsAdmin(Call& c, const WebGenericArgs& a) const;
  Reply GetWebInitProperties(Call& c, const WebGenericArgs& a) const;

  // Buckets and backends (bucket_methods.cpp).
  Reply ListBuckets(Call& c, const WebGenericArgs& a) const;
  Reply GetBucketInfo(Call& c, const GetBucketInfoArgs& a) const;
  Reply ListBackendBuckets(Call& c, const BackendIDArgs& a) const;
  Reply GetBackendInfo(Call& c, const BackendIDArgs& a) const;

  // Objects (object_methods.cpp).
  Reply ListObjects(Call& c, const ListObjectsArgs& a) const;
  Reply ListObjectVersions(Call& c, const ListObjectVersionsArgs& a) const;
  Reply RemoveObject(Call& c, const RemoveObjectArgs& a) const;

  // Download links and presigned GETs (transfer_methods.cpp).
  Reply CreateObjectDownloadURL(Call& c, const CreateObjectDownloadURLArgs& a) const;
  Reply CreateZipDownloadURL(Call& c, const CreateZipDownloadURLArgs& a) const;
  Reply PresignedGet(Call& c, const PresignedGetArgs& a) const;

  // Multipart uploads (multipart_methods.cpp).
  Reply ListMultipartUploads(Call& c, const ListMultipartUploadsArgs& a) const;
  Reply ListObjectParts(Call& c, const ListObjectPartsArgs& a) const;
  Reply AbortMultipartUpload(Call& c, const AbortMultipartUploadArgs& a) const;

  // Object metadata (metadata_methods.cpp).
  Reply GetObjectMetadata(Call& c, const ObjectMetadataArgs& a) const;
  Reply SetObjectMetadata(Call& c, const SetObjectMetadataArgs& a) const;

  // Identity methods: users (identity_user_methods.cpp).
  Reply ListUsers(Call& c, const VorereroListUsersArgs& a) const;
  Reply SearchUsersByName(Call& c, const VorereroSearchUsersArgs& a) const;
  Reply GetUser(Call& c, const UserNameArgs& a) const;
  Reply ListUserPolicies(Call& c, const ListUserPoliciesArgs& a) const;
  Reply ListUserGroups(Call& c, const ListUserPoliciesArgs& a) const;
  Reply CreateUser(Call& c, const CreateUserArgs& a) const;
  Reply UpdateUser(Call& c, const UpdateUserArgs& a) const;
  Reply DeleteUsers(Call& c, const DeleteUserArgs& a) const;
  Reply DetachUserPolicies(Call& c, const DetachUserPoliciesArgs& a) const;
  Reply DeleteUserPolicies(Call& c, const DeleteUserPoliciesArgs& a) const;
  Reply RemoveUserFromGroups(Call& c, const UserGroupsBatchArgs& a) const;
  Reply AttachUserPolicies(Call& c, const AttachUserPoliciesArgs& a) const;
  Reply AddUserToGroups(Call& c, const UserGroupsBatchArgs& a) const;

  // Identity methods: groups (identity_group_methods.cpp).
  Reply ListGroups(Call& c, const VorereroListGroupsArgs& a) const;
  Reply SearchGroupsByName(Call& c, const VorereroSearchGroupsArgs& a) const;
  Reply GetGroup(Call& c, const GetGroupArgs& a) const;
  Reply ListGroupPolicies(Call& c, const ListGroupPoliciesArgs& a) const;
  Reply CreateGroup(Call& c, const CreateGroupArgs& a) const;
  Reply UpdateGroup(Call& c, const UpdateGroupArgs& a) const;
  Reply DeleteGroups(Call& c, const DeleteGroupsArgs& a) const;
  Reply DetachGroupPolicies(Call& c, const DetachGroupPoliciesArgs& a) const;
  Reply DeleteGroupPolicies(Call& c, const DeleteGroupPoliciesArgs& a) const;
  Reply AttachGroupPolicies(Call& c, const AttachGroupPoliciesArgs& a) const;
  Reply RemoveGroupUsers(Call& c, const GroupUsersBatchArgs& a) const;
  Reply AddGroupUsers(Call& c, const GroupUsersBatchArgs& a) const;

  // Identity methods: access keys and login profiles (identity_key_methods.cpp).
  Reply ListAccessKeys(Call& c, const ListAccessKeysArgs& a) const;
  Reply CreateAccessKey(Call& c, const UserNameArgs& a) const;
  Reply DeleteAccessKeys(Call& c, const DeleteAccessKeysArgs& a) const;
  Reply UpdateAccessKey(Call& c, const UpdateAccessKeysArgs& a) const;
  Reply CreateLoginProfile(Call& c, const LoginProfileArgs& a) const;
  Reply CheckLoginProfileExists(Call& c, const UserNameArgs& a) const;
  Reply UpdateLoginProfile(Call& c, const LoginProfileArgs& a) const;

  // Identity methods: managed policies and the permission summary
  // (identity_policy_methods.cpp).
  Reply ListPolicies(Call& c, const VorereroListPoliciesArgs& a) const;
  Reply SearchPoliciesByPolicyName(Call& c, const VorereroSearchPoliciesArgs& a) const;
  Reply GetPolicy(Call& c, const GetPolicyArgs& a) const;
  Reply ListPolicyVersions(Call& c, const PolicyNameArgs& a) const;
  Reply ListEntitiesForPolicy(Call& c, const PolicyNameArgs& a) const;
  Reply GetPolicyVersion(Call& c, const PolicyVersionArgs& a) const;
  Reply SetDefaultPolicyVersion(Call& c, const PolicyVersionArgs& a) const;
  Reply CreatePolicy(Call& c, const CreatePolicyArgs& a) const;
  Reply DeletePolicies(Call& c, const DeletePoliciesArgs& a) const;
  Reply EditPolicy(Call& c, const EditPolicyArgs& a) const;
  Reply DeletePolicyVersion(Call& c, const PolicyVersionArgs& a) const;
  Reply GetNewUserPermissionsSummary(Call& c, const GetNewUserPermissionsSummaryArgs& a) const;
  // Console settings (settings_methods.cpp).
  Reply FetchUITimezone(Call& c, const WebGenericArgs& a) const;
  Reply ChangeUITimezone(Call& c, const SetUITimezoneArgs& a) const;
  Reply GetPathSuggestions(Call& c, const PathSuggestionsArgs& a) const;
  Reply GetReadCacheConfig(Call& c, const WebGenericArgs& a) const;
  Reply SetReadCacheConfig(Call& c, const SetReadCacheConfigReq& a) const;
  Reply GetBackendErrors(Call& c, const BackendIDArgs& a) const;
  Reply GetListenAddress(Call& c, const WebGenericArgs& a) const;
  Reply GetLogConfig(Call& c, const WebGenericArgs& a) const;
  Reply SetLogConfig(Call& c, const LogConfigContainer& a) const;
  Reply TLSConfigured(Call& c, const WebGenericArgs& a) const;
  Reply IsS3ApiDisabled(Call& c, const WebGenericArgs& a) const;
  Reply UpdateS3ApiDisabled(Call& c, const SetS3ApiStateReq& a) const;
  Reply GetAPIEndpoints(Call& c, const WebGenericArgs& a) const;

  // Regions (region_methods.cpp).
  Reply GetSimpleRegions(Call& c, const BackendIDArgs& a) const;
  Reply GetCompositeRegions(Call& c, const WebGenericArgs& a) const;
  Reply SetDefaultRegion(Call& c, const SetDefaultRegionArgs& a) const;
  Reply AddRegion(Call& c, const AddRegionArgs& a) const;
  Reply UpdateRegion(Call& c, const UpdateRegionArgs& a) const;
  Reply RemoveRegion(Call& c, const RemoveRegionArgs& a) const;
  Reply AddCompositeRegion(Call& c, const AddCompositeRegionArgs& a) const;
  Reply RemoveCompositeRegions(Call& c, const RemoveCompositeRegionsArgs& a) const;

  // Key management and bucket switches (kms_methods.cpp); the master-key
  // endpoints are plain HTTP handlers.
  Reply ListKMSConfigs(Call& c, const WebGenericArgs& a) const;
  Reply IsKMSConfigured(Call& c, const WebGenericArgs& a) const;
  Reply ListKMSTypes(Call& c, const WebGenericArgs& a) const;
  Reply RevokeEncryptionKey(Call& c, const KMSNameArgs& a) const;
  Reply SetDefaultKMS(Call& c, const KMSNameArgs& a) const;
  Reply UpdateBucketEncryption(Call& c, const UpdateBucketEncryptionArgs& a) const;
  Reply UpdateBucketCaching(Call& c, const UpdateBucketCachingArgs& a) const;
  Reply UpdateBucketVersioning(Call& c, const UpdateBucketVersioningArgs& a) const;
  void CreateNewKMS(http::ResponseWriter& w, http::Request& r) const;
  void RotateKMSKey(http::ResponseWriter& w, http::Request& r) const;

  // Sync jobs (sync_methods.cpp), bucket policies and the permission query
  // (policy_methods.cpp).
  Reply GetSyncConfig(Call& c, const GetSyncConfigArgs& a) const;
  Reply ListSyncJobs(Call& c, const WebGenericArgs& a) const;
  Reply GetBucketPolicy(Call& c, const GetBucketPolicyArgs& a) const;
  Reply PutBucketPolicy(Call& c, const PutBucketPolicyArgs& a) const;
  Reply DeleteBucketPolicy(Call& c, const GetBucketPolicyArgs& a) const;
  Reply IsS3ActionAllowed(Call& c, const S3ActionCheckArgs& a) const;

  // Backends, buckets and moves between regions (topology_methods.cpp).
  Reply ListBackends(Call& c, const WebGenericArgs& a) const;
  Reply AddBackend(Call& c, const AddBackendArgs& a) const;
  Reply RemoveBackend(Call& c, const RemoveBackendArgs& a) const;
  Reply CreateVirtualBucket(Call& c, const CreateVirtualBucketArgs& a) const;
  Reply CreateSync(Call& c, const CreateSyncArgs& a) const;
  Reply RemoveBuckets(Call& c, const VorereroRemoveBucketsArgs& a) const;
  Reply EmptyBucket(Call& c, const EmptyBucketArgs& a) const;

 private:
  Result<std::shared_ptr<MiddlewareLayer>> registryLayer() const;

  std::shared_ptr<bridge::Bridge> bridge_;
  webServices services_;
};

// The services of the running process (sync engine, registry, routing).
webServices defaultWebServices(std::shared_ptr<bridge::router::Routing> routing, bool isSSL);

// The service "Web" over h, every method registered.
std::shared_ptr<const Service> NewWebService(const std::shared_ptr<const vorereroWebHandlers>& h);

// The route handlers of the console's RPC ("Web.rpc").
std::map<std::string, http::Handler, std::less<>> webRouteHandlers(const std::shared_ptr<const vorereroWebHandlers>& h);

}  // namespace vorerero::cmd::webrpc
