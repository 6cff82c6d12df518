/*
 * Wires the S3 handlers to what the process provides and to the names they are looked up by.
 * defaultS3Services fills the services with the process-wide cache switch and bridge.
 * s3RouteHandlers turns the methods of one shared vorereroHandlers into plain HTTP handlers, each
 * of which checks the request's names before the method runs.
 */
#include "cmd/s3api/handlers.h"

#include "cmd/bridge/global_bridge.h"
#include "cmd/errors/api_error_response.h"
#include "cmd/s3api/request_names.h"
#include "pkg/wbc/process_client.h"

namespace vorerero::cmd {

// The cache switch and the bridge are stored as functions and read at each call, so a later change
// of either is seen without building the services again. The registry is not set here.
s3Services defaultS3Services(std::shared_ptr<bridge::router::Routing> routing) {
  s3Services s;
  s.routing = std::move(routing);
  s.readCacheEnabled = [] { return wbc::ReadCacheEnabled.load(); };
  s.bridge = [] { return bridge::globalBridge(); };
  return s;
}

// The keys are the method names as text, and a route finds its handler only by the exact name. The
// transparent comparison lets a lookup use a string view or literal without building a string.
std::map<std::string, http::Handler, std::less<>> s3RouteHandlers(const std::shared_ptr<const vorereroHandlers>& h) {
  using method = void (vorereroHandlers::*)(http::ResponseWriter&, http::Request&) const;
  // A new handler method needs a row here to be reachable through the map. The names must differ:
  // emplace keeps the first row of a name and drops later ones without notice.
  static const std::pair<const char*, method> table[] = {
      {"ListBucketsHandler", &vorereroHandlers::ListBucketsHandler},
      {"HeadBucketHandler", &vorereroHandlers::HeadBucketHandler},
      {"PutBucketHandler", &vorereroHandlers::PutBucketHandler},
      {"DeleteBucketHandler", &vorereroHandlers::DeleteBucketHandler},
      {"GetBucketLocationHandler", &vorereroHandlers::GetBucketLocationHandler},
      {"GetObjectHandler", &vorereroHandlers::GetObjectHandler},
      {"HeadObjectHandler", &vorereroHandlers::HeadObjectHandler},
      {"PutObjectHandler", &vorereroHandlers::PutObjectHandler},
      {"CopyObjectHandler", &vorereroHandlers::CopyObjectHandler},
      {"DeleteObjectHandler", &vorereroHandlers::DeleteObjectHandler},
      {"DeleteMultipleObjectsHandler", &vorereroHandlers::DeleteMultipleObjectsHandler},
      {"PutBucketPolicyHandler", &vorereroHandlers::PutBucketPolicyHandler},
      {"GetBucketPolicyHandler", &vorereroHandlers::GetBucketPolicyHandler},
      {"DeleteBucketPolicyHandler", &vorereroHandlers::DeleteBucketPolicyHandler},
      {"PutBucketVersioningHandler", &vorereroHandlers::PutBucketVersioningHandler},
      {"GetBucketVersioningHandler", &vorereroHandlers::GetBucketVersioningHandler},
      {"PutBucketLifecycleConfigurationHandler", &vorereroHandlers::PutBucketLifecycleConfigurationHandler},
      {"GetBucketLifecycleConfigurationHandler", &vorereroHandlers::GetBucketLifecycleConfigurationHandler},
      {"DeleteBucketLifecycleConfigurationHandler", &vorereroHandlers::DeleteBucketLifecycleConfigurationHandler},
      {"ListObjectsV1Handler", &vorereroHandlers::ListObjectsV1Handler},
      {"ListObjectsV2Handler", &vorereroHandlers::ListObjectsV2Handler},
      {"ListObjectVersions", &vorereroHandlers::ListObjectVersions},
      {"ListMultipartUploads", &vorereroHandlers::ListMultipartUploads},
      {"ListObjectPartsHandler", &vorereroHandlers::ListObjectPartsHandler},
      {"NewMultipartUploadHandler", &vorereroHandlers::NewMultipartUploadHandler},
      {"PutObjectPartHandler", &vorereroHandlers::PutObjectPartHandler},
      {"CopyObjectPartHandler", &vorereroHandlers::CopyObjectPartHandler},
      {"CompleteMultipartUploadHandler", &vorereroHandlers::CompleteMultipartUploadHandler},
      {"AbortMultipartUploadHandler", &vorereroHandlers::AbortMultipartUploadHandler},
  };
  std::map<std::string, http::Handler, std::less<>> out;
  for (const auto& [name, m] : table) {
    // Each closure holds its own reference to the handlers, so they live as long as any entry of
    // the map or copy of it. The method pointer is copied too. A request whose names are refused
    // gets its error reply here and never reaches the method.
    out.emplace(name, [h, m](http::ResponseWriter& w, http::Request& r) {
      // Every name and parameter is checked before the handler decides on
      // any of them.
      if (APIErrorCode code = checkRequestNames(r); code != ErrNone) return WriteErrorResponse(w, code, r.URL);
      ((*h).*m)(w, r);
    });
  }
  return out;
}

}  // namespace vorerero::cmd
