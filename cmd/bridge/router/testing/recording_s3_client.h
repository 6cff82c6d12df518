// recordingS3Client: the in-memory fake S3 client that also keeps, for
// every request-making call, the raw request headers it would have sent,
// and can answer upload and part listings from a script, for the provider
// clients' tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/ascii.h"
#include "s3client/testing/fake_s3_client.h"

namespace vorerero::bridge::router::testing {

// Puts a recorder in front of the in-memory FakeS3Client. Each override first appends its name and
// the current raw headers to requests, then either asks a test's script for a listing page or
// passes the call on to the fake's store. As the entry is made before the work, a call that fails
// is recorded too. The last completion, put options and V1 marker are kept aside for tests to
// inspect. Nothing here takes a lock, so calls and inspections must not overlap between threads.
class recordingS3Client : public s3client::testing::FakeS3Client {
 public:
  struct sent {
    std::string op;
    s3client::http::Header raw;  // the raw request headers at the call
  };
  using uploadPage = std::function<Result<s3client::ListMultipartUploadsResult>(const std::string& keyMarker,
                                                                                const std::string& uploadIDMarker)>;
  using partPage = std::function<Result<s3client::ListObjectPartsResult>(int64_t marker)>;
  using objectPage = std::function<Result<s3client::ListBucketResult>(const std::string& marker)>;

  // This grows for the life of the client; a test that wants to count from a certain point clears
  // it there.
  std::vector<sent> requests;
  // When set, they answer the listings instead of the fake's store.
  uploadPage uploadPages;
  // The script receives only the marker, not the bucket, object, upload ID or page size, so one
  // script answers for all uploads.
  partPage partPages;
  // This applies to the V1 listing alone; the V2 listing goes to the fake's store even when it is
  // set.
  objectPage v1Pages;

  // The operations recorded, in order.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const sent& s : requests) out.push_back(s.op);
    return out;
  }
  // Names are compared whole. After two PutObjectPart calls and one CompleteMultipartUpload,
  // count("PutObjectPart") is 2 and count("PutObject") is 0.
  size_t count(const std::string& op) const {
    size_t n = 0;
    for (const sent& s : requests) n += s.op == op ? 1 : 0;
    return n;
  }

  Result<s3client::CompleteMultipartUploadResult> CompleteMultipartUpload(
      const std::string& bucket, const std::string& object, const std::string& uploadID,
      const s3client::CompleteMultipartUpload& parts) override {
    record("CompleteMultipartUpload");
    // Saved before the ETags are folded, so a test sees them in the case the caller sent: "AB12"
    // stays "AB12" here while the fake receives "ab12".
    lastCompletion = parts;
    // Takes ETags in either case back, as a provider that hands out upper
    // case ones does.
    s3client::CompleteMultipartUpload folded = parts;
    // Works on a copy, since parts is const; only the ETags change, and part order stays as given.
    for (auto& p : folded.Parts) p.ETag = ascii::ToLower(p.ETag);
    return FakeS3Client::CompleteMultipartUpload(bucket, object, uploadID, folded);
  }
  Result<s3client::ObjectInfo> CopyObjectWithMetadata(const std::string& dstBucket, const std::string& dstObject,
                                                      const std::string& copySource) override {
    record("CopyObjectWithMetadata");
    return FakeS3Client::CopyObjectWithMetadata(dstBucket, dstObject, copySource);
  }
  Result<s3client::ObjectInfo> HeadObject(const Context& ctx, const std::string& bucket,
                                          const std::string& object) override {
    record("HeadObject");
    return FakeS3Client::HeadObject(ctx, bucket, object);
  }
  Result<s3client::InitiateMultipartUploadResult> InitiateMultipartUpload(
      const std::string& bucket, const std::string& object, const s3client::PutObjectOptions& opts) override {
    record("InitiateMultipartUpload");
    return FakeS3Client::InitiateMultipartUpload(bucket, object, opts);
  }
  Result<s3client::ListObjectPartsResult> ListObjectParts(const Context& ctx, const std::string& bucket,
                                                          const std::string& object, const std::string& uploadID,
                                                          int64_t partNumberMarker, int64_t maxParts) override {
    record("ListObjectParts");
    // An empty std::function tests as false, so without a script the call falls through to the
    // store.
    if (partPages) return partPages(partNumberMarker);
    return FakeS3Client::ListObjectParts(ctx, bucket, object, uploadID, partNumberMarker, maxParts);
  }
  Result<s3client::ListMultipartUploadsResult> ListPaginatedMultipartUploads(
      const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& delimiter,
      const std::string& keyMarker, const std::string& uploadIDMarker, int64_t maxUploads) override {
    record("ListPaginatedMultipartUploads");
    // The script gets both markers and has to end the listing itself; one that reports more pages
    // each time keeps a paging caller asking.
    if (uploadPages) return uploadPages(keyMarker, uploadIDMarker);
    return FakeS3Client::ListPaginatedMultipartUploads(ctx, bucket, prefix, delimiter, keyMarker, uploadIDMarker,
                                                       maxUploads);
  }
  Result<s3client::ListBucketResult> ListPaginatedObjectsV1(const Context& ctx, const std::string& bucket,
                                                            const std::string& prefix, const std::string& marker,
                                                            const std::string& delimiter, int64_t maxKeys) override {
    record("ListPaginatedObjectsV1");
    // Set before the script runs, so it is kept for scripted pages as well. After pages asked with
    // markers "b" and then "d" it holds "d".
    lastMarker = marker;
    if (v1Pages) return v1Pages(marker);
    return FakeS3Client::ListPaginatedObjectsV1(ctx, bucket, prefix, marker, delimiter, maxKeys);
  }
  Result<s3client::ListBucketV2Result> ListPaginatedObjectsV2(const Context& ctx, const std::string& bucket,
                                                              const std::string& prefix,
                                                              const std::string& continuationToken, bool fetchOwner,
                                                              bool withMetadata, const std::string& delimiter,
                                                              int64_t maxKeys, const std::string& startAfter) override {
    // Leaves lastMarker alone, as this listing continues by token; a value found there comes from
    // a V1 call.
    record("ListPaginatedObjectsV2");
    return FakeS3Client::ListPaginatedObjectsV2(ctx, bucket, prefix, continuationToken, fetchOwner, withMetadata,
                                                delimiter, maxKeys, startAfter);
  }
  Result<s3client::ObjectPart> PutObjectPart(const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, io::Reader& body, int64_t partNumber,
                                             const std::string& md5, const std::string& sha256, int64_t size,
                                             const s3client::http::Header& extraHeaders) override {
    // Recorded before the body is read, so a part whose upload then fails still counts.
    record("PutObjectPart");
    return FakeS3Client::PutObjectPart(bucket, object, uploadID, body, partNumber, md5, sha256, size, extraHeaders);
  }
  Result<s3client::UploadInfo> PutSingleObject(const std::string& bucket, const std::string& object, io::Reader& body,
                                               const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                               const s3client::PutObjectOptions& opts) override {
    record("PutSingleObject");
    // Only single puts are kept here; the options given to InitiateMultipartUpload are not, and a
    // later put overwrites an earlier one.
    lastPut = opts;
    return FakeS3Client::PutSingleObject(bucket, object, body, md5Base64, sha256Hex, size, opts);
  }
  Error RemoveObject(const Context& ctx, const std::string& bucket, const std::string& object,
                     const s3client::RemoveObjectOptions& opts) override {
    record("RemoveObject");
    return FakeS3Client::RemoveObject(ctx, bucket, object, opts);
  }

  // These three hold the latest call's values only, and stay default-constructed until the first
  // matching call.
  s3client::CompleteMultipartUpload lastCompletion;
  s3client::PutObjectOptions lastPut;
  std::string lastMarker;

 private:
  // The headers are stored by value, so an entry keeps what was set at that moment even if the
  // client's headers change later. An override has to call this before handing over to the fake,
  // or the order in ops() and the headers may no longer match the call.
  void record(const std::string& op) { requests.push_back({op, GetRawRequestHeaders()}); }
};

}  // namespace vorerero::bridge::router::testing
