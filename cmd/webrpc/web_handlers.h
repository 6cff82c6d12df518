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

#include "cmd/bridge/admin/sync_jobs.h"
#include "cmd/bridge/bridge.h"
#include "cmd/middleware_layer.h"
#include "cmd/s3api/handlers.h"
#include "cmd/webrpc/frame.h"
#include "cmd/webrpc/records.h"

namespace vorerero::cmd::webrpc {

// What the methods reach besides the facade; the defaults are the process's.
struct webServices {
  s3Services s3;  // the registry, the routers and the facade per operation
  std::shared_ptr<bridge::admin::syncJobs> sync;
  bool isSSL = false;  // the server answers over TLS
  // The registry layer the object and metadata methods read and change
  // objects through; empty: newRegistryLayer over s3. Tests wrap it to
  // race a write in between a method's check and its change.
  std::function<Result<std::shared_ptr<MiddlewareLayer>>()> registryLayer;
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
