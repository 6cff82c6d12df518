// s3BackendClient: the backend client of one S3-compatible backend. Every
// object-layer operation is a call of the S3 client whose records and
// errors it converts; it keeps no state, cache or retries of its own and
// never passes a version id on (but for multi-object deletes).
//
// Failures of the S3 client are logged with LogIf under the caller's
// Context; most are then mapped with ErrorRespToObjectError.
//
// Thread safety: as its S3 client, whose raw headers belong to one caller;
// newBackendClient gives every call a copy of its own.
#pragma once

#include <memory>
#include <string>

#include "cmd/gateway_unsupported.h"
#include "cmd/get_object_reader.h"
#include "cmd/put_obj_reader.h"
#include "s3client/s3_client.h"

namespace vorerero::bridge::router {

class s3BackendClient : public cmd::GatewayUnsupported {
 public:
  // provider: the provider key of the backend's endpoint.
  s3BackendClient(std::string provider, std::shared_ptr<s3client::S3Client> sdk)
      : provider_(std::move(provider)), sdk_(std::move(sdk)) {}

  // Replaces the raw request headers that every later request carries.
  void setProxyRequestHeaders(const s3client::http::Header& headers);

  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID, const std::vector<cmd::CompletePart>& parts) override;
  // Answers a HEAD of the completed object.
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // The copy source is the object's name as it is: dot segments and
  // repeated slashes are sent, never resolved.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                     const std::string& destBucket, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                       const std::string& destBucket, const std::string& destObject,
                                       const std::string& uploadID, int64_t partID, int64_t startOffset, int64_t length,
                                       const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                       const cmd::ObjectOptions& destOpts) override;
  // A bucket that is not empty only for its open uploads is cleared and
  // removed on "alibaba", "ionos" and "exoscale".
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Error DeleteMultipleObjects(const Context& ctx, const std::string& bucket,
                              const std::vector<cmd::ObjectIdentifier>& objects, cmd::DeleteCodes& codes) override;
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;
  Result<cmd::BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                  int64_t length, io::Writer& writer, const std::string& etag, const cmd::ObjectOptions& opts) override;
  // On failure the error, mapped; the converted (empty) information is lost
  // with it, as Result carries one or the other.
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  // Size is the whole object's, also for a ranged read.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  Error HeadBucket(const Context& ctx, const std::string& bucket) override;
  bool IsListenBucketSupported() override;
  Result<std::vector<cmd::BucketInfo>> ListBuckets(const Context& ctx) override;
  Result<cmd::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                       const std::string& prefix, const std::string& keyMarker,
                                                       const std::string& uploadIDMarker, const std::string& delimiter,
                                                       int64_t maxUploads) override;
  Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                             const cmd::ObjectOptions& opts) override;
  Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                           const std::string& marker, const std::string& delimiter,
                                           int64_t maxKeys) override;
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                               const std::string& continuationToken, const std::string& delimiter,
                                               int64_t maxKeys, bool fetchOwner,
                                               const std::string& startAfter) override;
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const cmd::QueryValues& query, cmd::PutObjReader& data,
                                           const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  // Always NotImplemented: the S3 client has nothing to shut down.
  Error Shutdown(const Context& ctx) override;
  cmd::StorageInfo StorageInfo(const Context& ctx) override;

  const std::string& provider() const { return provider_; }
  s3client::S3Client& sdk() const { return *sdk_; }

 private:
  std::string provider_;
  std::shared_ptr<s3client::S3Client> sdk_;
};

}  // namespace vorerero::bridge::router
