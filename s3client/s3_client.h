// S3Client: the operations of the S3 client that the backend clients of
// S3-compatible providers use. Client is its one implementation; tests use
// the fake in s3client/testing.
//
// Every error is an ErrorResponse (a provider's error reply, or a locally
// refused argument: status 400, "InvalidArgument", request id "dezod") or
// a transport or reply-reading error. Operations without a Context run
// under one that is never cancelled; they still end when the client's
// transport is closed.
//
// Thread safety: the raw header records are not locked; one client value
// with raw headers in use serves one operation at a time (its owner
// serialises the calls). The location cache and the transport are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/chan.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "s3client/bucket_records.h"
#include "s3client/get_options.h"
#include "s3client/listing_records.h"
#include "s3client/multipart_records.h"
#include "s3client/object.h"
#include "s3client/object_info.h"
#include "s3client/pkg/http/request.h"
#include "s3client/put_options.h"
#include "s3client/request_metadata.h"

namespace s3client {

using vorerero::Context;
using vorerero::Error;
using vorerero::Result;

// What GetObjectWithRange returns: the reply body (the caller closes it),
// the object's information and the reply headers.
struct ObjectReply {
  std::unique_ptr<vorerero::io::ReadCloser> Body;
  ObjectInfo Info;
  http::Header Header;
  int StatusCode = 0;  // 200, or 206 for a range
};

// The receiving end of a queue that its writer closes when done; read it
// until it is closed (the writer blocks on a full queue).
template <class T>
using Queue = std::shared_ptr<vorerero::Chan<T>>;

class S3Client {
 public:
  virtual ~S3Client() = default;

  virtual Error AbortMultipartUpload(const std::string& bucket, const std::string& object,
                                     const std::string& uploadID) = 0;
  virtual Result<bool> BucketExists(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const std::string& bucket, const std::string& object, const std::string& uploadID,
      const s3client::CompleteMultipartUpload& parts) = 0;
  // copySource: "/" + source bucket + "/" + source object. Answers the ETag.
  virtual Result<ObjectInfo> CopyObjectWithMetadata(const std::string& dstBucket, const std::string& dstObject,
                                                    const std::string& copySource) = 0;
  // Sends a built request; the reply's body is held in memory. bucket and
  // object only name the error.
  virtual Result<http::Response> Do(http::Request& req, const std::string& bucket, const std::string& object) = 0;
  virtual Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) = 0;
  // No request is made until the reader is used.
  virtual Result<std::unique_ptr<Object>> GetObject(const Context& ctx, const std::string& bucket,
                                                    const std::string& object, const GetObjectOptions& opts) = 0;
  virtual Result<ObjectReply> GetObjectWithRange(const std::string& bucket, const std::string& object,
                                                 const GetObjectOptions& opts) = 0;
  virtual http::Header& GetRawRequestHeaders() = 0;
  virtual http::Header& GetRawResponseHeaders() = 0;
  virtual Error HeadBucket(const std::string& bucket) = 0;
  virtual Result<ObjectInfo> HeadObject(const Context& ctx, const std::string& bucket, const std::string& object) = 0;
  virtual Result<InitiateMultipartUploadResult> InitiateMultipartUpload(const std::string& bucket,
                                                                        const std::string& object,
                                                                        const PutObjectOptions& opts) = 0;
  // True exactly when the endpoint forces Signature V2.
  virtual bool IsV2() const = 0;
  virtual Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) = 0;
  virtual Result<ListObjectPartsResult> ListObjectParts(const Context& ctx, const std::string& bucket,
                                                        const std::string& object, const std::string& uploadID,
                                                        int64_t partNumberMarker, int64_t maxParts) = 0;
  // A failure is one last item with only Err set.
  virtual Queue<ObjectInfo> ListObjects(const Context& ctx, const std::string& bucket,
                                        const ListObjectsOptions& opts) = 0;
  virtual Result<ListMultipartUploadsResult> ListPaginatedMultipartUploads(
      const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& delimiter,
      const std::string& keyMarker, const std::string& uploadIDMarker, int64_t maxUploads) = 0;
  virtual Result<ListBucketResult> ListPaginatedObjectsV1(const Context& ctx, const std::string& bucket,
                                                          const std::string& prefix, const std::string& marker,
                                                          const std::string& delimiter, int64_t maxKeys) = 0;
  virtual Result<ListBucketV2Result> ListPaginatedObjectsV2(const Context& ctx, const std::string& bucket,
                                                            const std::string& prefix,
                                                            const std::string& continuationToken, bool fetchOwner,
                                                            bool withMetadata, const std::string& delimiter,
                                                            int64_t maxKeys, const std::string& startAfter) = 0;
  virtual Error MakeBucket(const Context& ctx, const std::string& bucket, const MakeBucketOptions& opts) = 0;
  virtual Result<http::Request> NewRequest(const Context& ctx, const std::string& method,
                                           const RequestMetadata& metadata) = 0;
  // REQUIRES: body outlives the call.
  virtual Result<ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                              const http::Values& query, vorerero::io::Reader& body, int64_t size,
                                              const PutObjectOptions& opts) = 0;
  // md5 and sha256 are raw digests (16 and 32 bytes) or empty.
  virtual Result<ObjectPart> PutObjectPart(const std::string& bucket, const std::string& object,
                                           const std::string& uploadID, vorerero::io::Reader& body, int64_t partNumber,
                                           const std::string& md5, const std::string& sha256, int64_t size,
                                           const http::Header& extraHeaders) = 0;
  // md5Base64 and sha256Hex are encoded digests or empty.
  virtual Result<UploadInfo> PutSingleObject(const std::string& bucket, const std::string& object,
                                             vorerero::io::Reader& body, const std::string& md5Base64,
                                             const std::string& sha256Hex, int64_t size,
                                             const PutObjectOptions& opts) = 0;
  virtual Error RemoveBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual Error RemoveObject(const Context& ctx, const std::string& bucket, const std::string& object,
                             const RemoveObjectOptions& opts) = 0;
  // objects carry the key and version id of each object to remove.
  virtual Queue<RemoveObjectError> RemoveObjects(const Context& ctx, const std::string& bucket,
                                                 Queue<ObjectInfo> objects, const RemoveObjectsOptions& opts) = 0;
  virtual void ResetRawHeaders() = 0;
  virtual void SetRawRequestHeaders(const http::Header& headers) = 0;
  virtual void SetRawResponseHeaders(const http::Header& headers) = 0;
};

}  // namespace s3client
