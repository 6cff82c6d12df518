// FakeS3Client: an in-memory S3Client for the tests of other packages.
//
// Buckets, objects (ETag = hex MD5 of the data; a completed multipart
// upload gets "<md5 of the part digests>-<n>"), multipart uploads and
// listings behave as a provider would, with its error replies (NoSuchBucket,
// NoSuchKey, NoSuchUpload, BucketNotEmpty, BucketAlreadyOwnedByYou).
// FailNext makes the next call of one operation fail with a chosen error.
// Operations the fake cannot serve (Do, NewRequest) answer NotImplemented.
//
// Thread safety: all operations are safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "s3client/s3_client.h"

namespace s3client::testing {

// Tests hand this to code that expects an S3Client, arm failures with FailNext, then look at
// Objects and Calls. The state has two halves: buckets_ holds finished objects, uploads_ holds the
// parts of a multipart upload until CompleteMultipartUpload joins them into an object. It lives in
// the instance, so two fakes share nothing.
class FakeS3Client : public S3Client {
 public:
  // Public because Objects returns these by value: a test gets a copy that later calls on the fake
  // do not change.
  struct StoredObject {
    std::string Data;
    std::string ETag;
    Time LastModified{};
    http::Header Metadata;  // canonical names
  };

  // The next call of op (the operation's name, "PutSingleObject") fails
  // with err; the call changes nothing.
  void FailNext(const std::string& op, Error err);
  // Objects of a bucket by key (empty for an unknown bucket).
  std::map<std::string, StoredObject> Objects(const std::string& bucket) const;
  // Names of the operations called so far, in order.
  std::vector<std::string> Calls() const;

  Error AbortMultipartUpload(const std::string& bucket, const std::string& object,
                             const std::string& uploadID) override;
  Result<bool> BucketExists(const Context& ctx, const std::string& bucket) override;
  // The parameter type needs its s3client:: prefix, since inside this class the plain name finds
  // the method and not the struct.
  Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const std::string& bucket, const std::string& object, const std::string& uploadID,
      const s3client::CompleteMultipartUpload& parts) override;
  Result<ObjectInfo> CopyObjectWithMetadata(const std::string& dstBucket, const std::string& dstObject,
                                            const std::string& copySource) override;
  Result<http::Response> Do(http::Request& req, const std::string& bucket, const std::string& object) override;
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
  Result<std::unique_ptr<Object>> GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const GetObjectOptions& opts) override;
  // The range travels in opts: SetRange(0, -3) asks for the last three bytes, so a stored "data-b"
  // comes back as "a-b".
  Result<ObjectReply> GetObjectWithRange(const std::string& bucket, const std::string& object,
                                         const GetObjectOptions& opts) override;
  http::Header& GetRawRequestHeaders() override { return rawRequest_; }
  http::Header& GetRawResponseHeaders() override { return rawResponse_; }
  Error HeadBucket(const std::string& bucket) override;
  Result<ObjectInfo> HeadObject(const Context& ctx, const std::string& bucket, const std::string& object) override;
  Result<InitiateMultipartUploadResult> InitiateMultipartUpload(const std::string& bucket, const std::string& object,
                                                                const PutObjectOptions& opts) override;
  bool IsV2() const override { return false; }
  Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
  Result<ListObjectPartsResult> ListObjectParts(const Context& ctx, const std::string& bucket,
                                                const std::string& object, const std::string& uploadID,
                                                int64_t partNumberMarker, int64_t maxParts) override;
  Queue<ObjectInfo> ListObjects(const Context& ctx, const std::string& bucket, const ListObjectsOptions& opts) override;
  Result<ListMultipartUploadsResult> ListPaginatedMultipartUploads(
      const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& delimiter,
      const std::string& keyMarker, const std::string& uploadIDMarker, int64_t maxUploads) override;
  Result<ListBucketResult> ListPaginatedObjectsV1(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& marker,
                                                  const std::string& delimiter, int64_t maxKeys) override;
  // Keys and common prefixes count together towards maxKeys. To go on after a truncated page, pass
  // its NextContinuationToken as continuationToken and repeat the other arguments.
  Result<ListBucketV2Result> ListPaginatedObjectsV2(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& continuationToken,
                                                    bool fetchOwner, bool withMetadata, const std::string& delimiter,
                                                    int64_t maxKeys, const std::string& startAfter) override;
  Error MakeBucket(const Context& ctx, const std::string& bucket, const MakeBucketOptions& opts) override;
  Result<http::Request> NewRequest(const Context& ctx, const std::string& method,
                                   const RequestMetadata& metadata) override;
  Result<ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const http::Values& query, vorerero::io::Reader& body, int64_t size,
                                      const PutObjectOptions& opts) override;
  Result<ObjectPart> PutObjectPart(const std::string& bucket, const std::string& object, const std::string& uploadID,
                                   vorerero::io::Reader& body, int64_t partNumber, const std::string& md5,
                                   const std::string& sha256, int64_t size, const http::Header& extraHeaders) override;
  Result<UploadInfo> PutSingleObject(const std::string& bucket, const std::string& object, vorerero::io::Reader& body,
                                     const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                     const PutObjectOptions& opts) override;
  Error RemoveBucket(const Context& ctx, const std::string& bucket) override;
  Error RemoveObject(const Context& ctx, const std::string& bucket, const std::string& object,
                     const RemoveObjectOptions& opts) override;
  // The returned queue carries failures, not successes: when the removals succeed it ends without
  // an item.
  Queue<RemoveObjectError> RemoveObjects(const Context& ctx, const std::string& bucket, Queue<ObjectInfo> objects,
                                         const RemoveObjectsOptions& opts) override;
  void ResetRawHeaders() override;
  void SetRawRequestHeaders(const http::Header& headers) override;
  void SetRawResponseHeaders(const http::Header& headers) override;

 private:
  // An unfinished multipart upload. uploads_ is one map for all buckets, so an upload has to name
  // its own bucket and key.
  struct Upload {
    std::string Bucket;
    std::string Key;
    Time Initiated{};
    // Kept from InitiateMultipartUpload, because CompleteMultipartUpload takes no options from
    // which the finished object could get its headers.
    http::Header Metadata;
    // Parts and Data are both keyed by part number and have to change together. A number holds one
    // entry, and a walk goes in ascending order whatever order the parts came in: 1 = "111" and 2
    // = "222" join to "111222".
    std::map<int64_t, ObjectPart> Parts;
    std::map<int64_t, std::string> Data;
  };
  struct Bucket {
    Time Created{};
    std::string Region;
    // The map's order is the listing order, and it puts keys with a common prefix side by side, as
    // a/1 and a/2.
    std::map<std::string, StoredObject> Objects;
  };

  // Records the call and answers an injected failure.
  Error enter(const std::string& op);
  // Call with mu_ held and keep it while using the pointer, since another thread could otherwise
  // remove the bucket. Adding other buckets does not move the entry: std::map nodes stay in place.
  Result<Bucket*> bucketLocked(const std::string& name);
  // Takes the whole data rather than a reader, so a body must have been read to its end before
  // this call; a caller can move its string in.
  Result<UploadInfo> putLocked(const std::string& bucket, const std::string& object, std::string data,
                               const PutObjectOptions& opts);
  // The key is an argument because StoredObject does not hold it.
  ObjectInfo infoLocked(const std::string& key, const StoredObject& o) const;

  // Mutable so that the const methods Objects and Calls can lock it. A std::mutex is not
  // recursive: the Locked helpers run with it held and must not lock it again.
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Upload> uploads_;
  // Keyed by operation name, so one error at a time can wait for an operation. An injected error
  // is used up by the call that reports it, and the next call works normally.
  std::map<std::string, Error> failNext_;
  std::vector<std::string> calls_;
  int64_t nextUpload_ = 1;
  http::Header rawRequest_;
  http::Header rawResponse_;
};

}  // namespace s3client::testing
