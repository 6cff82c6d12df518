/*
 * Binds the console's RPC names to the member functions that answer them and puts the result
 * behind HTTP routes. webRouteHandlers builds one Service through NewWebService, and add fills its
 * table with a closure per method that forwards the decoded argument record to the shared handlers
 * object. The two master-key endpoints bypass that table and get routes of their own.
 * defaultWebServices supplies the collaborators that the handlers object is constructed with, and
 * registryLayer picks the layer that object methods work through.
 */
#include "cmd/webrpc/web_handlers.h"

#include "cmd/bridge/admin/engine_sync_jobs.h"
#include "cmd/s3api/conventions.h"
#include "internal/synceng/engine.h"

namespace vorerero::cmd::webrpc {

namespace {

using handlersPtr = std::shared_ptr<const vorereroWebHandlers>;

// Args is deduced from the member's signature, so a table line names no record type: changing the
// parameter in the class changes what is decoded for that method. A member must be const, take a
// Call& and one const record, and return Reply to fit.
template <class Args>
void add(Service& s, const handlersPtr& h, const char* name,
         Reply (vorereroWebHandlers::*m)(Call&, const Args&) const) {
  // The closure holds its own reference to the handlers object, so the object lives as long as the
  // service does, even after the caller has dropped its pointer.
  s.Register<Args>(name, [h, m](Call& c, const Args& a) { return ((*h).*m)(c, a); });
}

}  // namespace

// Only three fields are set here. The registryLayer hook, store, listenAddress, apiEndpoints and
// admin keep their empty defaults, so a caller that needs the administration methods has to fill
// those in before it constructs the handlers object, which takes the services by value.
webServices defaultWebServices(std::shared_ptr<bridge::router::Routing> routing, bool isSSL) {
  // The initializers must follow the order of the struct's fields: C++ rejects designated
  // initializers that are out of order.
  return webServices{.s3 = defaultS3Services(std::move(routing)),
                     .sync = bridge::admin::newEngineSyncJobs(synceng::DefaultEngine),
                     .isSSL = isSSL};
}

// Nothing is cached: without a hook, each call asks newRegistryLayer for a layer, so a method that
// checks and then changes an object should hold on to the one it got.
Result<std::shared_ptr<MiddlewareLayer>> vorereroWebHandlers::registryLayer() const {
  // A hook that is set decides alone; its error goes back to the caller and does not fall through
  // to the default layer.
  if (services_.registryLayer) return services_.registryLayer();
  return newRegistryLayer(services_.s3);
}

// Fills the table while the service is still mutable and returns it as const, so callers cannot
// register more methods through the pointer they get.
std::shared_ptr<const Service> NewWebService(const handlersPtr& h) {
  auto s = std::make_shared<Service>("Web");
  using H = vorereroWebHandlers;
  // The string is the name registered for the method and the pointer is the code that runs. The
  // compiler does not compare the two: a line that pairs a name with the wrong member still
  // builds, so check both halves when copying a line.
  add(*s, h, "ServerInfo", &H::ServerInfo);
  add(*s, h, "Login", &H::Login);
  add(*s, h, "IsAdmin", &H::IsAdmin);
  add(*s, h, "GetWebInitProperties", &H::GetWebInitProperties);
  add(*s, h, "ListBuckets", &H::ListBuckets);
  add(*s, h, "GetBucketInfo", &H::GetBucketInfo);
  // BackendIDArgs also serves GetBackendInfo, GetBackendErrors and GetSimpleRegions, so a field
  // added for one of them is accepted by all four.
  add(*s, h, "ListBackendBuckets", &H::ListBackendBuckets);
  add(*s, h, "GetBackendInfo", &H::GetBackendInfo);
  add(*s, h, "ListObjects", &H::ListObjects);
  add(*s, h, "ListObjectVersions", &H::ListObjectVersions);
  add(*s, h, "RemoveObject", &H::RemoveObject);
  add(*s, h, "CreateObjectDownloadURL", &H::CreateObjectDownloadURL);
  add(*s, h, "CreateZipDownloadURL", &H::CreateZipDownloadURL);
  add(*s, h, "PresignedGet", &H::PresignedGet);
  add(*s, h, "ListMultipartUploads", &H::ListMultipartUploads);
  add(*s, h, "ListObjectParts", &H::ListObjectParts);
  add(*s, h, "AbortMultipartUpload", &H::AbortMultipartUpload);
  add(*s, h, "GetObjectMetadata", &H::GetObjectMetadata);
  add(*s, h, "SetObjectMetadata", &H::SetObjectMetadata);
  // Identity methods: users.
  add(*s, h, "ListUsers", &H::ListUsers);
  add(*s, h, "SearchUsersByName", &H::SearchUsersByName);
  add(*s, h, "GetUser", &H::GetUser);
  add(*s, h, "ListUserPolicies", &H::ListUserPolicies);
  // Takes the same record as ListUserPolicies, despite the different subject; a change to
  // ListUserPoliciesArgs reaches both methods.
  add(*s, h, "ListUserGroups", &H::ListUserGroups);
  add(*s, h, "CreateUser", &H::CreateUser);
  add(*s, h, "UpdateUser", &H::UpdateUser);
  add(*s, h, "DeleteUsers", &H::DeleteUsers);
  add(*s, h, "DetachUserPolicies", &H::DetachUserPolicies);
  add(*s, h, "DeleteUserPolicies", &H::DeleteUserPolicies);
  // Shares UserGroupsBatchArgs with AddUserToGroups: the record does not tell removal from
  // addition, only the method name does. RemoveGroupUsers and AddGroupUsers are paired the same
  // way over GroupUsersBatchArgs.
  add(*s, h, "RemoveUserFromGroups", &H::RemoveUserFromGroups);
  add(*s, h, "AttachUserPolicies", &H::AttachUserPolicies);
  add(*s, h, "AddUserToGroups", &H::AddUserToGroups);
  // Identity methods: groups.
  add(*s, h, "ListGroups", &H::ListGroups);
  add(*s, h, "SearchGroupsByName", &H::SearchGroupsByName);
  add(*s, h, "GetGroup", &H::GetGroup);
  add(*s, h, "ListGroupPolicies", &H::ListGroupPolicies);
  add(*s, h, "CreateGroup", &H::CreateGroup);
  add(*s, h, "UpdateGroup", &H::UpdateGroup);
  add(*s, h, "DeleteGroups", &H::DeleteGroups);
  add(*s, h, "DetachGroupPolicies", &H::DetachGroupPolicies);
  add(*s, h, "DeleteGroupPolicies", &H::DeleteGroupPolicies);
  add(*s, h, "AttachGroupPolicies", &H::AttachGroupPolicies);
  add(*s, h, "RemoveGroupUsers", &H::RemoveGroupUsers);
  add(*s, h, "AddGroupUsers", &H::AddGroupUsers);
  // Identity methods: access keys and login profiles.
  add(*s, h, "ListAccessKeys", &H::ListAccessKeys);
  // Needs no more than the UserNameArgs that GetUser and CheckLoginProfileExists take.
  add(*s, h, "CreateAccessKey", &H::CreateAccessKey);
  add(*s, h, "DeleteAccessKeys", &H::DeleteAccessKeys);
  add(*s, h, "UpdateAccessKey", &H::UpdateAccessKey);
  // Creation and update of a login profile read the same LoginProfileArgs, so a field that only
  // one of them needs still exists in the other's record.
  add(*s, h, "CreateLoginProfile", &H::CreateLoginProfile);
  add(*s, h, "CheckLoginProfileExists", &H::CheckLoginProfileExists);
  add(*s, h, "UpdateLoginProfile", &H::UpdateLoginProfile);
  // Identity methods: managed policies and the permission summary.
  add(*s, h, "ListPolicies", &H::ListPolicies);
  add(*s, h, "SearchPoliciesByPolicyName", &H::SearchPoliciesByPolicyName);
  add(*s, h, "GetPolicy", &H::GetPolicy);
  add(*s, h, "ListPolicyVersions", &H::ListPolicyVersions);
  add(*s, h, "ListEntitiesForPolicy", &H::ListEntitiesForPolicy);
  add(*s, h, "GetPolicyVersion", &H::GetPolicyVersion);
  // One PolicyVersionArgs serves reading a version, making it the default and deleting it.
  add(*s, h, "SetDefaultPolicyVersion", &H::SetDefaultPolicyVersion);
  add(*s, h, "CreatePolicy", &H::CreatePolicy);
  add(*s, h, "DeletePolicies", &H::DeletePolicies);
  add(*s, h, "EditPolicy", &H::EditPolicy);
  add(*s, h, "DeletePolicyVersion", &H::DeletePolicyVersion);
  add(*s, h, "GetNewUserPermissionsSummary", &H::GetNewUserPermissionsSummary);
  // Administration: settings, regions, key management and bucket switches.
  add(*s, h, "FetchUITimezone", &H::FetchUITimezone);
  add(*s, h, "ChangeUITimezone", &H::ChangeUITimezone);
  add(*s, h, "GetPathSuggestions", &H::GetPathSuggestions);
  add(*s, h, "GetReadCacheConfig", &H::GetReadCacheConfig);
  add(*s, h, "SetReadCacheConfig", &H::SetReadCacheConfig);
  add(*s, h, "GetBackendErrors", &H::GetBackendErrors);
  add(*s, h, "GetListenAddress", &H::GetListenAddress);
  add(*s, h, "GetLogConfig", &H::GetLogConfig);
  add(*s, h, "SetLogConfig", &H::SetLogConfig);
  add(*s, h, "TLSConfigured", &H::TLSConfigured);
  add(*s, h, "IsS3ApiDisabled", &H::IsS3ApiDisabled);
  add(*s, h, "UpdateS3ApiDisabled", &H::UpdateS3ApiDisabled);
  add(*s, h, "GetAPIEndpoints", &H::GetAPIEndpoints);
  add(*s, h, "GetSimpleRegions", &H::GetSimpleRegions);
  add(*s, h, "GetCompositeRegions", &H::GetCompositeRegions);
  add(*s, h, "SetDefaultRegion", &H::SetDefaultRegion);
  add(*s, h, "AddRegion", &H::AddRegion);
  add(*s, h, "UpdateRegion", &H::UpdateRegion);
  add(*s, h, "RemoveRegion", &H::RemoveRegion);
  add(*s, h, "AddCompositeRegion", &H::AddCompositeRegion);
  add(*s, h, "RemoveCompositeRegions", &H::RemoveCompositeRegions);
  // CreateNewKMS and RotateKMSKey are absent from this group because they take a ResponseWriter
  // and a Request and return void, which add cannot bind; webRouteHandlers routes them.
  add(*s, h, "ListKMSConfigs", &H::ListKMSConfigs);
  add(*s, h, "IsKMSConfigured", &H::IsKMSConfigured);
  add(*s, h, "ListKMSTypes", &H::ListKMSTypes);
  add(*s, h, "RevokeEncryptionKey", &H::RevokeEncryptionKey);
  add(*s, h, "SetDefaultKMS", &H::SetDefaultKMS);
  add(*s, h, "UpdateBucketEncryption", &H::UpdateBucketEncryption);
  add(*s, h, "UpdateBucketCaching", &H::UpdateBucketCaching);
  add(*s, h, "UpdateBucketVersioning", &H::UpdateBucketVersioning);
  add(*s, h, "GetSyncConfig", &H::GetSyncConfig);
  add(*s, h, "ListSyncJobs", &H::ListSyncJobs);
  add(*s, h, "GetBucketPolicy", &H::GetBucketPolicy);
  add(*s, h, "PutBucketPolicy", &H::PutBucketPolicy);
  // Deleting uses the record of GetBucketPolicy, while PutBucketPolicy has its own.
  add(*s, h, "DeleteBucketPolicy", &H::DeleteBucketPolicy);
  add(*s, h, "IsS3ActionAllowed", &H::IsS3ActionAllowed);
  add(*s, h, "ListBackends", &H::ListBackends);
  add(*s, h, "AddBackend", &H::AddBackend);
  add(*s, h, "RemoveBackend", &H::RemoveBackend);
  add(*s, h, "CreateVirtualBucket", &H::CreateVirtualBucket);
  add(*s, h, "CreateSync", &H::CreateSync);
  add(*s, h, "RemoveBuckets", &H::RemoveBuckets);
  add(*s, h, "EmptyBucket", &H::EmptyBucket);
  return s;
}

// The map's keys are route names, not RPC method names: the whole table above sits behind the
// single key "Web.rpc". The transparent comparator lets callers look up a route by string_view
// without building a string.
std::map<std::string, http::Handler, std::less<>> webRouteHandlers(const handlersPtr& h) {
  // Built once, outside the closure, so that requests share one table instead of registering every
  // method again.
  std::shared_ptr<const Service> s = NewWebService(h);
  // The closures capture shared pointers by value. The initializer list copies the handlers into
  // the map, and those copies still refer to the same service and handlers object, which therefore
  // live as long as the map or a copy of it.
  return {{"Web.rpc", [s](http::ResponseWriter& w, http::Request& r) { s->Serve(w, r); }},
          {"CreateNewKMS", [h](http::ResponseWriter& w, http::Request& r) { h->CreateNewKMS(w, r); }},
          {"RotateKMSKey", [h](http::ResponseWriter& w, http::Request& r) { h->RotateKMSKey(w, r); }}};
}

}  // namespace vorerero::cmd::webrpc
