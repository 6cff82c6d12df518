// The S3 API handlers. Each turns one authenticated request into calls on
// the configuration facade and on an object-layer chain built for the
// request's virtual bucket, and answers with an S3 XML document, bare
// headers or an S3 error reply.
//
// Thread safety: one value is built at start-up and called from every
// request task; it holds only what is read-only after start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/bridge/bridge.h"
#include "cmd/bridge/router/routing.h"
#include "pkg/http/request.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::cmd {

// What the handlers reach besides the facade; the defaults are the
// process's own.
struct s3Services {
  // The process's object registry; start-up opens it before requests.
  std::function<std::shared_ptr<objectregistry::PgRegistry>()> registry = [] {
    return objectregistry::DefaultRegistry.load();
  };
  std::shared_ptr<bridge::router::Routing> routing = bridge::router::unavailableRouting();
  // The read-cache switch: on once the cache cluster client is built.
  std::function<bool()> readCacheEnabled;
  // The facade as the registry middleware reads it per operation.
  std::function<std::shared_ptr<bridge::Bridge>()> bridge;
};
s3Services defaultS3Services(std::shared_ptr<bridge::router::Routing> routing);

class vorereroHandlers {
 public:
  vorereroHandlers(std::shared_ptr<bridge::Bridge> bridge, s3Services services)
      : bridge_(std::move(bridge)), services_(std::move(services)) {}

  bridge::Bridge& Bridge() const { return *bridge_; }
  const s3Services& Services() const { return services_; }

  // Service and buckets.
  void ListBucketsHandler(http::ResponseWriter& w, http::Request& r) const;
  void HeadBucketHandler(http::ResponseWriter& w, http::Request& r) const;
  void PutBucketHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteBucketHandler(http::ResponseWriter& w, http::Request& r) const;
  void GetBucketLocationHandler(http::ResponseWriter& w, http::Request& r) const;

  // Object reads.
  void GetObjectHandler(http::ResponseWriter& w, http::Request& r) const;
  void HeadObjectHandler(http::ResponseWriter& w, http::Request& r) const;

  // Object writes, copies and deletes.
  void PutObjectHandler(http::ResponseWriter& w, http::Request& r) const;
  void CopyObjectHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteObjectHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteMultipleObjectsHandler(http::ResponseWriter& w, http::Request& r) const;

  // Bucket configuration.
  void PutBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
  void GetBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteBucketPolicyHandler(http::ResponseWriter& w, http::Request& r) const;
  void PutBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const;
  void GetBucketVersioningHandler(http::ResponseWriter& w, http::Request& r) const;
  void PutBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const;
  void GetBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const;
  void DeleteBucketLifecycleConfigurationHandler(http::ResponseWriter& w, http::Request& r) const;

  // Listings.
  void ListObjectsV1Handler(http::ResponseWriter& w, http::Request& r) const;
  void ListObjectsV2Handler(http::ResponseWriter& w, http::Request& r) const;
  void ListObjectVersions(http::ResponseWriter& w, http::Request& r) const;
  void ListMultipartUploads(http::ResponseWriter& w, http::Request& r) const;
  void ListObjectPartsHandler(http::ResponseWriter& w, http::Request& r) const;

  // Multipart uploads.
  void NewMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const;
  void PutObjectPartHandler(http::ResponseWriter& w, http::Request& r) const;
  void CopyObjectPartHandler(http::ResponseWriter& w, http::Request& r) const;
  void CompleteMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const;
  void AbortMultipartUploadHandler(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<bridge::Bridge> bridge_;
  s3Services services_;
};

// The S3 route handlers by their route-table names, each bound to h.
std::map<std::string, http::Handler, std::less<>> s3RouteHandlers(const std::shared_ptr<const vorereroHandlers>& h);

}  // namespace vorerero::cmd
