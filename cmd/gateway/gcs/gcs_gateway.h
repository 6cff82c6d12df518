// The Cloud Storage gateway: an object layer over one Google Cloud Storage
// project. A bucket is a Cloud Storage bucket, an object an object of the
// same name; a multipart upload is a JSON record plus one object per part
// under the hidden prefix "vorerero.sys.tmp/", which listings never show,
// and completion composes the parts on the service.
//
// One gateway per key file is cached and serves every request; the trace
// id of each request reaches the access log through the request's Context,
// which every outgoing request carries.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "cmd/gateway/gcs/storage_client.h"
#include "cmd/gateway_unsupported.h"
#include "s3client/client.h"

namespace vorerero::cmd::gcs {

inline constexpr std::string_view kHiddenPrefix = "vorerero.sys.tmp/";
inline constexpr std::string_view kMultipartDir = "vorerero.sys.tmp/multipart/v1";
inline constexpr std::string_view kMarkerPrefix = "{vorerero}";
inline constexpr int64_t kMinPartSize = int64_t{5} * 1024 * 1024;
inline constexpr size_t kMaxComposeSources = 32;
inline constexpr int64_t kMaxPartNumber = 10000;

// "Unknown format": a multipart record of a version the gateway cannot read.
extern const Error errGCSFormat;

// Bucket name to its location in lower case; no limit, no expiry.
class bucketLocationCache {
 public:
  std::optional<std::string> Get(const std::string& bucket) const;
  void Set(const std::string& bucket, const std::string& location);
  void Delete(const std::string& bucket);

 private:
  mutable std::shared_mutex mu_;  // guards items_
  std::map<std::string, std::string> items_;
};

// The access-log callbacks of one request, made from its trace id.
struct RequestLogHooks {
  std::function<s3client::RequestInitiatedCallback(const std::string& requestID)> OnRequest;
  std::function<s3client::RequestCompletedCallback(const std::string& requestID)> OnResponse;
};

// Runs the hooks around each exchange through inner. A reply outside 2xx
// is an error to the log only: the caller gets the reply as it came.
class loggingTransport final : public s3client::http::RoundTripper {
 public:
  loggingTransport(std::shared_ptr<s3client::http::RoundTripper> inner, RequestLogHooks hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  Result<s3client::http::Response> RoundTrip(s3client::http::Request& req) override;
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<s3client::http::RoundTripper> inner_;
  RequestLogHooks hooks_;
};

class gcsGateway final : public GatewayUnsupported {
 public:
  gcsGateway(StorageClient client, std::string projectID)
      : client_(std::move(client)), projectID_(std::move(projectID)) {}

  const std::string& projectID() const { return projectID_; }
  bucketLocationCache& locations() { return bucketLocCache_; }

  Error Shutdown(const Context&) override { return {}; }
  cmd::StorageInfo StorageInfo(const Context&) override { return {}; }
  bool IsCompressionSupported() override { return false; }

  // Buckets.
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  Error HeadBucket(const Context& ctx, const std::string& bucket) override;
  Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                      const std::string& marker, const std::string& delimiter,
                                      int64_t maxKeys) override;
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                          const std::string& continuationToken, const std::string& delimiter,
                                          int64_t maxKeys, bool fetchOwner, const std::string& startAfter) override;
  Error SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& policy) override;
  Result<std::shared_ptr<policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket) override;
  Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;

  // Objects.
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const ObjectOptions& opts) override;
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                  int64_t length, io::Writer& writer, const std::string& etag, const ObjectOptions& opts) override;
  Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                          const std::string& object, const HTTPRangeSpec* rs,
                                                          const Header& h, LockType lockType,
                                                          const ObjectOptions& opts) override;
  Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                               PutObjReader& data, const ObjectOptions& opts) override;
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                const std::string& destBucket, const std::string& destObject, const ObjectInfo& srcInfo,
                                const ObjectOptions& srcOpts, const ObjectOptions& destOpts) override;
  Result<ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                  const ObjectOptions& opts) override;

  // Multipart uploads.
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const ObjectOptions& opts) override;
  Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const std::string& uploadID, int64_t partID, PutObjReader& data,
                                 const ObjectOptions& opts) override;
  Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                        const ObjectOptions& opts) override;
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID, const std::vector<CompletePart>& uploadedParts) override;
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, const std::vector<CompletePart>& parts,
                                             const ObjectOptions& opts) override;
  Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& keyMarker,
                                                  const std::string& uploadIDMarker, const std::string& delimiter,
                                                  int64_t maxUploads) override;

 private:
  // InvalidUploadID unless the upload's record is there and names bucket
  // and object.
  Error checkUploadIDExists(const Context& ctx, const std::string& bucket, const std::string& object,
                            const std::string& uploadID) const;
  // Deletes every object under the upload's directory; the first failure
  // fails it.
  Error cleanupMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                               const std::string& uploadID) const;
  // The objects of the named parts, in the order named, from one listing
  // of the upload: InvalidPart for a part not there with its ETag,
  // PartTooSmall for a small part before the last, InvalidUploadID when the
  // upload's record is gone (the upload ended meanwhile).
  Result<std::vector<std::string>> namedPartSources(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, const std::string& uploadID,
                                                    const std::vector<CompletePart>& parts) const;
  // Composes sources (in order) into dest, in rounds of at most 32 through
  // intermediate objects, which are gone when it returns.
  Result<ObjectAttrs> composeAll(const Context& ctx, const std::string& bucket, const std::string& dest,
                                 const std::string& uploadID, std::vector<std::string> sources,
                                 const WritableAttrs& attrs) const;
  // Every page of a listing, entry by entry; visit returning false stops.
  Error forEachObject(const Context& ctx, const std::string& bucket, const std::string& prefix,
                      const std::string& delimiter, const std::function<Result<bool>(const ObjectAttrs&)>& visit) const;

  StorageClient client_;
  std::string projectID_;
  bucketLocationCache bucketLocCache_;
};

// Builds the gateway from a service-account key file. transport: the
// backend's HTTP transport; hooks: its access log. endpoint: the service's
// public endpoint (https or http) or another one to talk to instead.
Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const std::string& backendName, const std::string& endpoint,
                                                    const std::string& region, std::string_view keyFile, bool anonymous,
                                                    std::shared_ptr<s3client::http::RoundTripper> transport,
                                                    RequestLogHooks hooks);

}  // namespace vorerero::cmd::gcs
