#include "cmd/webrpc/web_handlers.h"

#include "cmd/bridge/admin/engine_sync_jobs.h"
#include "cmd/s3api/conventions.h"
#include "internal/synceng/engine.h"

namespace vorerero::cmd::webrpc {

namespace {

using handlersPtr = std::shared_ptr<const vorereroWebHandlers>;

template <class Args>
void add(Service& s, const handlersPtr& h, const char* name,
         Reply (vorereroWebHandlers::*m)(Call&, const Args&) const) {
  s.Register<Args>(name, [h, m](Call& c, const Args& a) { return ((*h).*m)(c, a); });
}

}  // namespace

webServices defaultWebServices(std::shared_ptr<bridge::router::Routing> routing, bool isSSL) {
  return webServices{.s3 = defaultS3Services(std::move(routing)),
                     .sync = bridge::admin::newEngineSyncJobs(synceng::DefaultEngine),
                     .isSSL = isSSL};
}

Result<std::shared_ptr<MiddlewareLayer>> vorereroWebHandlers::registryLayer() const {
  if (services_.registryLayer) return services_.registryLayer();
  return newRegistryLayer(services_.s3);
}

std::shared_ptr<const Service> NewWebService(const handlersPtr& h) {
  auto s = std::make_shared<Service>("Web");
  using H = vorereroWebHandlers;
  add(*s, h, "ServerInfo", &H::ServerInfo);
  add(*s, h, "Login", &H::Login);
  add(*s, h, "IsAdmin", &H::IsAdmin);
  add(*s, h, "GetWebInitProperties", &H::GetWebInitProperties);
  add(*s, h, "ListBuckets", &H::ListBuckets);
  add(*s, h, "GetBucketInfo", &H::GetBucketInfo);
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
  return s;
}

std::map<std::string, http::Handler, std::less<>> webRouteHandlers(const handlersPtr& h) {
  std::shared_ptr<const Service> s = NewWebService(h);
  return {{"Web.rpc", [s](http::ResponseWriter& w, http::Request& r) { s->Serve(w, r); }}};
}

}  // namespace vorerero::cmd::webrpc
