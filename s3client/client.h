// Client: the S3 client of one provider endpoint. It builds every request
// (bucket location, target URL, headers, signature), sends it once through
// its HTTP client with the caller's hooks, and turns error replies into
// ErrorResponse records. The operations of S3Client are its methods.
//
// A Client is a value: copies share the endpoint, the credentials, the HTTP
// client (transport and kept-alive connections), the bucket-location cache
// and the random source; switches, callbacks and raw-header map handles are
// copied, so a copy given new callbacks and ResetRawHeaders has its own.
//
// Thread safety: the shared parts are safe for concurrent use; the endpoint
// is swapped as an immutable value, so a request sees the old one or the
// new one. The raw-header maps, trace and callback fields belong to one
// client value and its single user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/digest.h"
#include "pkg/base/io.h"
#include "pkg/base/reader_at.h"
#include "s3client/error_response.h"
#include "s3client/list_versions.h"
#include "s3client/object_info.h"
#include "s3client/object_lock.h"
#include "s3client/pkg/credentials/credentials.h"
#include "s3client/pkg/http/request.h"
#include "s3client/request_metadata.h"
#include "s3client/s3_client.h"
#include "s3client/transport.h"

namespace s3client {

// The bucket configuration documents (s3client/pkg/*), complete where the
// calls below are used.
namespace lifecycle {
struct Configuration;
}
namespace notification {
struct Configuration;
}
namespace replication {
struct Config;
}
namespace sse {
struct Configuration;
}
namespace tags {
class Tags;
}
struct BucketVersioningConfiguration;
class PostPolicy;
struct CopySrcOptions;
struct CopyDestOptions;
struct SelectObjectOptions;
class SelectResults;
class NotificationListener;

using vorerero::Context;
using vorerero::Error;
using vorerero::Result;

enum class BucketLookupType : int64_t { BucketLookupAuto = 0, BucketLookupDNS = 1, BucketLookupPath = 2 };

// A hash with its kind; the client's hasher factories make them.
class hashWrapper : public vorerero::io::Writer {
 public:
  explicit hashWrapper(vorerero::digest::Algorithm a)
      : hasher_(a),
        isMD5(a == vorerero::digest::Algorithm::kMD5),
        isSHA256(a == vorerero::digest::Algorithm::kSHA256) {}
  vorerero::Error Write(std::span<const char> data) override { return hasher_.Write(data); }
  std::string Sum() const { return hasher_.Sum(); }
  void Reset() { hasher_.Reset(); }
  size_t Size() const { return isMD5 ? 16 : 32; }
  size_t BlockSize() const { return 64; }
  void Close() { hasher_.Reset(); }

 private:
  vorerero::digest::Hasher hasher_;

 public:
  const bool isMD5;
  const bool isSHA256;
};

using HasherFactory = std::function<std::unique_ptr<hashWrapper>()>;
std::unique_ptr<hashWrapper> newMd5Hasher();
std::unique_ptr<hashWrapper> newSHA256Hasher();

using RequestInitiatedCallback = std::function<void(const http::Request&)>;
using RequestCompletedCallback = std::function<void(const http::Request&, const http::Response&,
                                                    std::chrono::system_clock::time_point, const Error&)>;
using ErrorCallback = std::function<void(const Error&)>;

// The bucket-to-region cache of a client and its copies; entries live as
// long as the client. Thread safety: safe for concurrent use.
class bucketLocationCache {
 public:
  std::pair<std::string, bool> Get(const std::string& bucket) const;
  void Set(const std::string& bucket, const std::string& region);
  void Delete(const std::string& bucket);

 private:
  mutable std::shared_mutex mu_;  // guards items_
  std::unordered_map<std::string, std::string> items_;
};

// A pseudo-random source shared by copies; draws under its mutex.
class lockedRandSource {
 public:
  explicit lockedRandSource(uint64_t seed) : src_(seed) {}
  int64_t Int63();
  void Seed(uint64_t seed);

 private:
  std::mutex lk_;  // guards src_
  std::mt19937_64 src_;
};

struct Options {
  std::shared_ptr<credentials::Credentials> Creds;
  bool Secure = false;
  // Empty: the default transport for Secure.
  std::shared_ptr<http::RoundTripper> Transport;
  // Empty: the region written in the endpoint host, if any.
  std::string Region;
  BucketLookupType BucketLookup = BucketLookupType::BucketLookupAuto;
  HasherFactory CustomMD5;
  HasherFactory CustomSHA256;
};

// The request description of the request builder: RequestMetadata and the
// streaming-signature flag that only the chunked upload sets.
struct requestMetadata : RequestMetadata {
  bool streamingSignature = false;
};

class Client : public S3Client {
 public:
  // endpoint: host, host:port or IP address, no scheme. opts may not be
  // null ("no options provided"); Region may be written back into it.
  static Result<Client> New(const std::string& endpoint, Options* opts);

  http::URL EndpointURL() const;
  std::shared_ptr<s3client::HttpClient> HttpClient() const { return httpClient_; }

  void SetAppInfo(const std::string& appName, const std::string& appVersion);
  // Tracing to w (standard output when null), with signatures, tokens and
  // customer keys redacted. REQUIRES: w outlives the tracing.
  void TraceOn(vorerero::io::Writer* w);
  void TraceErrorsOnlyOn(vorerero::io::Writer* w);
  void TraceErrorsOnlyOff() { traceErrorsOnly_ = false; }
  void TraceOff() {
    isTraceEnabled_ = false;
    traceErrorsOnly_ = false;
  }
  // Kept only for Amazon endpoints.
  void SetS3TransferAccelerate(const std::string& accelerateEndpoint);
  void SetCallbacks(RequestInitiatedCallback onRequest, RequestCompletedCallback onResponse, ErrorCallback onError);

  void ResetRawHeaders() override;
  void SetRawRequestHeaders(const http::Header& headers) override;
  http::Header& GetRawRequestHeaders() override;
  void SetRawResponseHeaders(const http::Header& headers) override;
  http::Header& GetRawResponseHeaders() override;

  // True exactly when the endpoint forces Signature V2.
  bool IsV2() const override { return overrideSignerType_ == credentials::SignatureType::SignatureV2; }

  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;

  // Ends every exchange in flight on the client's transport (also those of
  // operations without a context) when the transport can be closed.
  void Close();

  // --- request building and execution (for the operations) ---
  Result<http::Response> executeMethod(const Context& ctx, const std::string& method, const requestMetadata& metadata);
  Result<http::Request> newRequest(const Context& ctx, std::string method, const requestMetadata& metadata);
  Result<http::Response> do_(http::Request& req);
  Error dumpHTTP(const http::Request& req, http::Response& resp);
  void setUserAgent(http::Request& req) const;
  bool isVirtualHostStyleRequest(const http::URL& endpoint, const std::string& bucket) const;
  Result<http::URL> makeTargetURL(const std::string& bucket, const std::string& object, const std::string& location,
                                  bool isVirtualHostStyle, const http::Values& query) const;
  std::pair<std::unordered_map<std::string, std::unique_ptr<hashWrapper>>, std::unordered_map<std::string, std::string>>
  hashMaterials(bool isMd5Requested) const;

  // --- bucket locations ---
  Result<std::string> getBucketLocation(const std::string& bucket);
  // endpoint: where to ask instead of the client's endpoint (the
  // DigitalOcean search tries other regions without moving the client).
  Result<std::string> getBucketLocationCall(const std::string& bucket, const http::URL* endpoint = nullptr);
  Result<http::Request> getBucketLocationRequest(const std::string& bucket, const http::URL* endpoint = nullptr);
  Result<std::string> retryDigitalOceanGetLocation(const std::string& endpointRegion, const std::string& bucket);
  bucketLocationCache& bucketLocCache() const { return *bucketLocCache_; }

  // --- operations of S3Client (one file per group: put_object.cpp,
  // put_object_multipart.cpp, stat.cpp, bucket_ops.cpp, get_object.cpp,
  // list.cpp, list_uploads.cpp, remove.cpp) ---
  Error AbortMultipartUpload(const std::string& bucket, const std::string& object,
                             const std::string& uploadID) override;
  Result<bool> BucketExists(const Context& ctx, const std::string& bucket) override;
  Result<CompleteMultipartUploadResult> CompleteMultipartUpload(
      const std::string& bucket, const std::string& object, const std::string& uploadID,
      const s3client::CompleteMultipartUpload& parts) override;
  Result<ObjectInfo> CopyObjectWithMetadata(const std::string& dstBucket, const std::string& dstObject,
                                            const std::string& copySource) override;
  Result<http::Response> Do(http::Request& req, const std::string& bucket, const std::string& object) override;
  Result<std::unique_ptr<Object>> GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const GetObjectOptions& opts) override;
  Result<ObjectReply> GetObjectWithRange(const std::string& bucket, const std::string& object,
                                         const GetObjectOptions& opts) override;
  Error HeadBucket(const std::string& bucket) override;
  Result<ObjectInfo> HeadObject(const Context& ctx, const std::string& bucket, const std::string& object) override;
  Result<InitiateMultipartUploadResult> InitiateMultipartUpload(const std::string& bucket, const std::string& object,
                                                                const PutObjectOptions& opts) override;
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
  Queue<RemoveObjectError> RemoveObjects(const Context& ctx, const std::string& bucket, Queue<ObjectInfo> objects,
                                         const RemoveObjectsOptions& opts) override;

  // --- operations outside the interface ---
  Result<ObjectInfo> StatObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                const GetObjectOptions& opts);
  // A PUT signed with the streaming signature in path style, sent as it is:
  // no status check, callbacks, raw headers or user agent.
  Result<http::Response> DoChunkedUpload(const RequestMetadata& metadata);
  Queue<ObjectMultipartInfo> ListIncompleteUploads(const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix, bool recursive);
  Error RemoveIncompleteUpload(const Context& ctx, const std::string& bucket, const std::string& object);

  // --- the library's uploads (put_object_upload.cpp, put_object_parts.cpp) ---
  // One PUT below the part size (128 MiB unless PartSize is set), else a
  // multipart upload: parallel over NumThreads part buffers when reader
  // offers positioned reads (io::ReaderAt), streamed part by part otherwise.
  // size < 0 is unknown. A reader longer than size sends only its first size
  // bytes (callers share streams); a shorter one fails the upload. A failed
  // multipart upload is aborted. REQUIRES: reader (and opts.Progress) outlive
  // the call; no task reads them after it returns.
  Result<UploadInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                               vorerero::io::Reader& reader, int64_t size, const PutObjectOptions& opts);
  // The file at filePath, with the content type of its extension unless
  // opts.ContentType is set.
  Result<UploadInfo> FPutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                const std::string& filePath, PutObjectOptions opts);

  // --- object lock, retention, legal hold and tagging (object_lock.cpp,
  // object_tagging.cpp) ---
  Error PutObjectLegalHold(const Context& ctx, const std::string& bucket, const std::string& object,
                           const PutObjectLegalHoldOptions& opts);
  Result<LegalHoldStatus> GetObjectLegalHold(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const GetObjectLegalHoldOptions& opts);
  Error SetBucketObjectLockConfig(const Context& ctx, const std::string& bucket,
                                  const std::optional<RetentionMode>& mode, std::optional<uint64_t> validity,
                                  const std::optional<ValidityUnit>& unit);
  Error SetObjectLockConfig(const Context& ctx, const std::string& bucket, const std::optional<RetentionMode>& mode,
                            std::optional<uint64_t> validity, const std::optional<ValidityUnit>& unit);
  Result<ObjectLockConfig> GetObjectLockConfig(const Context& ctx, const std::string& bucket);
  // GetObjectLockConfig without the "ObjectLockEnabled" text.
  Result<ObjectLockConfig> GetBucketObjectLockConfig(const Context& ctx, const std::string& bucket);
  Error PutObjectRetention(const Context& ctx, const std::string& bucket, const std::string& object,
                           const PutObjectRetentionOptions& opts);
  Result<ObjectRetention> GetObjectRetention(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& versionID);
  // The tagging calls check both names: an empty object name would address
  // the bucket's own tags.
  Error PutObjectTagging(const Context& ctx, const std::string& bucket, const std::string& object,
                         const tags::Tags& tags, const PutObjectTaggingOptions& opts);
  Result<tags::Tags> GetObjectTagging(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const GetObjectTaggingOptions& opts);
  Error RemoveObjectTagging(const Context& ctx, const std::string& bucket, const std::string& object,
                            const RemoveObjectTaggingOptions& opts);

  // --- server-side copies (copy_object.cpp; options in copy_options.h) ---
  // The whole source, whatever its range says, in one copy request.
  Result<UploadInfo> CopyObject(const Context& ctx, const CopyDestOptions& dst, const CopySrcOptions& src);
  // One multipart object of the sources (or their ranges) in order, by part
  // copies of at most 549810794 bytes; one copy request when all are empty.
  // Each part copy is tied to the ETag its source had when measured unless
  // the source sets an ETag condition; a failure after the start aborts the
  // upload.
  Result<UploadInfo> ComposeObject(const Context& ctx, const CopyDestOptions& dst,
                                   const std::vector<CopySrcOptions>& srcs);
  Result<CompletePart> uploadPartCopy(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, int64_t partNumber, const http::Header& headers);

  // --- object ACL and downloads to files (object_acl.cpp, fget_object.cpp) ---
  // The object's information with the ACL's owner and grants, and the ACL
  // as request headers in Metadata: "X-Amz-Acl" for a canned ACL, else one
  // grant header per permission.
  Result<ObjectInfo> GetObjectACL(const Context& ctx, const std::string& bucket, const std::string& object);
  // Downloads into filePath through a part file beside it named after the
  // object's ETag, resuming from the part file's size; renames it over the
  // target only when the whole object is there. The download is tied to the
  // examined ETag (If-Match); the part file is locked, so a second download
  // to the same target fails at once. Every failure before the rename
  // removes the part file.
  Error FGetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                   const std::string& filePath, GetObjectOptions opts);

  // --- select object content (select.cpp) ---
  // The matching records as a stream decoded by a reader task; the results
  // own the reply and must be closed (their destructor does).
  Result<std::unique_ptr<SelectResults>> SelectObjectContent(const Context& ctx, const std::string& bucket,
                                                             const std::string& object,
                                                             const SelectObjectOptions& opts);

  // --- presigned URLs (presign.cpp): nothing is sent but a bucket-location
  // lookup; expires is cut to whole seconds, 1 s to 7 days. ---
  Result<http::URL> PresignedGetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       std::chrono::nanoseconds expires, const http::Values& reqParams);
  Result<http::URL> PresignedHeadObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                        std::chrono::nanoseconds expires, const http::Values& reqParams);
  Result<http::URL> PresignedPutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       std::chrono::nanoseconds expires);
  // Any method; an empty object names the bucket itself.
  Result<http::URL> Presign(const Context& ctx, const std::string& method, const std::string& bucket,
                            const std::string& object, std::chrono::nanoseconds expires, const http::Values& reqParams);
  Result<http::URL> presignURL(const Context& ctx, const std::string& method, const std::string& bucket,
                               const std::string& object, std::chrono::nanoseconds expires,
                               const http::Values& reqParams);
  // The URL a browser form posts to and the form fields it must carry
  // besides the file. Adds the signature fields to p (and, for V4, its
  // date, algorithm, credential and token conditions).
  Result<std::pair<http::URL, std::map<std::string, std::string>>> PresignedPostPolicy(const Context& ctx,
                                                                                       PostPolicy& p);
  // The clock of presigned URLs and POST policies (the system clock unless
  // a test freezes it); shared by copies.
  void SetSigningClockForTesting(std::function<std::chrono::system_clock::time_point()> now) {
    signingClock_ = std::move(now);
  }
  std::chrono::system_clock::time_point signingNow() const {
    return signingClock_ ? signingClock_() : std::chrono::system_clock::now();
  }

  // --- bucket configuration (bucket_config.cpp): encryption, lifecycle,
  // policy, replication, tags and versioning. Absent pointers mean no
  // configuration. Reply bodies are read bounded. ---
  Error SetBucketEncryption(const Context& ctx, const std::string& bucket, const sse::Configuration* config);
  Error RemoveBucketEncryption(const Context& ctx, const std::string& bucket);
  Result<sse::Configuration> GetBucketEncryption(const Context& ctx, const std::string& bucket);
  // An absent or empty configuration removes the bucket's lifecycle.
  Error SetBucketLifecycle(const Context& ctx, const std::string& bucket, const lifecycle::Configuration* config);
  Result<lifecycle::Configuration> GetBucketLifecycle(const Context& ctx, const std::string& bucket);
  // An empty policy removes the bucket's policy.
  Error SetBucketPolicy(const Context& ctx, const std::string& bucket, const std::string& policy);
  // "" when the bucket has no policy.
  Result<std::string> GetBucketPolicy(const Context& ctx, const std::string& bucket);
  // A configuration without rules removes the bucket's replication.
  Error SetBucketReplication(const Context& ctx, const std::string& bucket, const replication::Config& config);
  Error RemoveBucketReplication(const Context& ctx, const std::string& bucket);
  // An empty configuration when the bucket has none.
  Result<replication::Config> GetBucketReplication(const Context& ctx, const std::string& bucket);
  Result<tags::Tags> GetBucketTagging(const Context& ctx, const std::string& bucket);
  Error SetBucketTagging(const Context& ctx, const std::string& bucket, const tags::Tags* tags);
  Error RemoveBucketTagging(const Context& ctx, const std::string& bucket);
  Error SetBucketVersioning(const Context& ctx, const std::string& bucket, const BucketVersioningConfiguration& config);
  Error EnableVersioning(const Context& ctx, const std::string& bucket);
  Error SuspendVersioning(const Context& ctx, const std::string& bucket);
  Result<BucketVersioningConfiguration> GetBucketVersioning(const Context& ctx, const std::string& bucket);

  // --- bucket notifications (bucket_notification.cpp) ---
  Error SetBucketNotification(const Context& ctx, const std::string& bucket, const notification::Configuration& config);
  Error RemoveAllBucketNotification(const Context& ctx, const std::string& bucket);
  Result<notification::Configuration> GetBucketNotification(const Context& ctx, const std::string& bucket);
  // The events of one bucket (or, with ListenNotification, of all buckets)
  // as a server that streams them sends them; every failure arrives as an
  // Info with Err set. Listening ends with ctx or with the listener.
  std::unique_ptr<NotificationListener> ListenBucketNotification(const Context& ctx, const std::string& bucket,
                                                                 const std::string& prefix, const std::string& suffix,
                                                                 const std::vector<std::string>& events);
  std::unique_ptr<NotificationListener> ListenNotification(const Context& ctx, const std::string& prefix,
                                                           const std::string& suffix,
                                                           const std::vector<std::string>& events);

  // --- workers of the operations ---
  Error putBucketLifecycle(const Context& ctx, const std::string& bucket, const std::string& buf);
  Error removeBucketLifecycle(const Context& ctx, const std::string& bucket);
  Result<std::string> getBucketLifecycle(const Context& ctx, const std::string& bucket);
  Error putBucketPolicy(const Context& ctx, const std::string& bucket, const std::string& policy);
  Error removeBucketPolicy(const Context& ctx, const std::string& bucket);
  Result<std::string> getBucketPolicy(const Context& ctx, const std::string& bucket);
  Error putBucketReplication(const Context& ctx, const std::string& bucket, const replication::Config& config);
  Error removeBucketReplication(const Context& ctx, const std::string& bucket);
  // On a decoding failure out holds what was read before it.
  Error getBucketReplication(const Context& ctx, const std::string& bucket, replication::Config& out);
  Result<notification::Configuration> getBucketNotification(const Context& ctx, const std::string& bucket);
  Result<UploadInfo> putObjectDo(const Context& ctx, const std::string& bucket, const std::string& object,
                                 vorerero::io::Reader* body, const std::string& md5Base64, const std::string& sha256Hex,
                                 int64_t size, const PutObjectOptions& opts);
  // The upload paths; each checks the names first.
  Result<UploadInfo> putObjectCommon(const Context& ctx, const std::string& bucket, const std::string& object,
                                     vorerero::io::Reader& reader, int64_t size, const PutObjectOptions& opts);
  Result<UploadInfo> putObject(const Context& ctx, const std::string& bucket, const std::string& object,
                               vorerero::io::Reader& reader, int64_t size, const PutObjectOptions& opts);
  Result<std::string> newUploadID(const Context& ctx, const std::string& bucket, const std::string& object,
                                  const PutObjectOptions& opts);
  Result<UploadInfo> putObjectMultipart(const Context& ctx, const std::string& bucket, const std::string& object,
                                        vorerero::io::Reader& reader, int64_t size, const PutObjectOptions& opts);
  Result<UploadInfo> putObjectMultipartNoStream(const Context& ctx, const std::string& bucket,
                                                const std::string& object, vorerero::io::Reader& reader,
                                                const PutObjectOptions& opts);
  Result<UploadInfo> putObjectMultipartStream(const Context& ctx, const std::string& bucket, const std::string& object,
                                              vorerero::io::Reader& reader, int64_t size, const PutObjectOptions& opts);
  Result<UploadInfo> putObjectMultipartStreamFromReadAt(const Context& ctx, const std::string& bucket,
                                                        const std::string& object, vorerero::io::ReaderAt& reader,
                                                        int64_t size, const PutObjectOptions& opts);
  Result<UploadInfo> putObjectMultipartStreamOptionalChecksum(const Context& ctx, const std::string& bucket,
                                                              const std::string& object, vorerero::io::Reader& reader,
                                                              int64_t size, const PutObjectOptions& opts);
  Result<UploadInfo> putObjectMultipartStreamNoLength(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, vorerero::io::Reader& reader,
                                                      const PutObjectOptions& opts);
  Result<ObjectPart> uploadPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                const std::string& uploadID, vorerero::io::Reader& body, int64_t partNumber,
                                const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                                const encrypt::ServerSide* sse);
  // Both buffered sequential paths; useHashMaterials picks the part digests
  // of hashMaterials, else the MD5 alone when SendContentMd5 asks for it.
  Result<UploadInfo> putObjectMultipartBuffered(const Context& ctx, const std::string& bucket,
                                                const std::string& object, vorerero::io::Reader& reader,
                                                const PutObjectOptions& opts, bool useHashMaterials);
  // What a multipart path's failure becomes: one PUT when the provider
  // refuses multipart uploads and the consumed bytes can be read again.
  Result<UploadInfo> fallBackToSinglePut(const Context& ctx, const std::string& bucket, const std::string& object,
                                         vorerero::io::Reader& reader, int64_t size, const PutObjectOptions& opts,
                                         const Error& multipartErr, int64_t consumed);
  // One part request with the given headers (uploadPart, PutObjectPart).
  Result<ObjectPart> sendPart(const Context& ctx, const std::string& bucket, const std::string& object,
                              const std::string& uploadID, vorerero::io::Reader& body, int64_t partNumber,
                              const std::string& md5Base64, const std::string& sha256Hex, int64_t size,
                              const http::Header& headers);
  std::unique_ptr<hashWrapper> md5Hasher() const { return md5Hasher_(); }
  Result<InitiateMultipartUploadResult> initiateMultipartUpload(const Context& ctx, const std::string& bucket,
                                                                const std::string& object,
                                                                const PutObjectOptions& opts);
  Result<UploadInfo> completeMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID,
                                             const s3client::CompleteMultipartUpload& complete);
  Error abortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID);
  Result<ObjectInfo> statObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                const GetObjectOptions& opts);
  Result<ObjectReply> getObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                const GetObjectOptions& opts);
  Error doMakeBucket(const Context& ctx, const std::string& bucket, std::string location, bool objectLock);
  Result<std::vector<BucketInfo>> listBucketsByEndpoint(const Context& ctx);
  Result<ListBucketResult> listObjectsQuery(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                            const std::string& marker, const std::string& delimiter, int64_t maxKeys);
  Result<ListBucketV2Result> listObjectsV2Query(const Context& ctx, const std::string& bucket,
                                                const std::string& prefix, const std::string& continuationToken,
                                                bool fetchOwner, bool metadata, const std::string& delimiter,
                                                int64_t maxKeys, const std::string& startAfter);
  Result<ListVersionsResult> listObjectVersionsQuery(const Context& ctx, const std::string& bucket,
                                                     const std::string& prefix, const std::string& keyMarker,
                                                     const std::string& versionIDMarker, const std::string& delimiter,
                                                     int64_t maxKeys);
  Result<ListMultipartUploadsResult> listMultipartUploadsQuery(const Context& ctx, const std::string& bucket,
                                                               const std::string& keyMarker,
                                                               const std::string& uploadIDMarker,
                                                               const std::string& prefix, const std::string& delimiter,
                                                               int64_t maxUploads);
  Result<ListObjectPartsResult> listObjectPartsQuery(const Context& ctx, const std::string& bucket,
                                                     const std::string& object, const std::string& uploadID,
                                                     int64_t partNumberMarker, int64_t maxParts);
  Result<std::vector<std::string>> findUploadIDs(const Context& ctx, const std::string& bucket,
                                                 const std::string& object);
  Error removeObject(const Context& ctx, const std::string& bucket, const std::string& object,
                     const RemoveObjectOptions& opts);

  // A copy for a task that runs beside its caller (a streaming listing, a
  // removal worker, an object reader): it sends the caller's raw request
  // headers as they are now and merges its replies into a response record
  // of its own, so it never writes a record the caller may be using.
  Client taskCopy() const;

  // The credentials' value; anonymous when the client has none.
  Result<credentials::Value> credentialsValue() const {
    return credsProvider_ ? credsProvider_->Get()
                          : Result<credentials::Value>(
                                credentials::Value{.SignerType = credentials::SignatureType::SignatureAnonymous});
  }
  credentials::SignatureType overrideSignerType() const { return overrideSignerType_; }
  const std::string& region() const { return region_; }
  bool secure() const { return secure_; }
  lockedRandSource& random() const { return *random_; }

 private:
  // The endpoint shared by copies, replaced as a whole.
  struct endpointHolder {
    mutable std::mutex mu;  // guards url
    std::shared_ptr<const http::URL> url;
    std::shared_ptr<const http::URL> Load() const {
      std::lock_guard lock(mu);
      return url;
    }
    void Store(http::URL u) {
      auto next = std::make_shared<const http::URL>(std::move(u));
      std::lock_guard lock(mu);
      url = std::move(next);
    }
  };

  Client() = default;
  // A copy of this client with an endpoint of its own (a DigitalOcean
  // region listed without moving the shared endpoint).
  Client withEndpoint(http::URL endpoint) const;
  void restoreEndpoint(http::URL endpoint) { endpointURL_->Store(std::move(endpoint)); }
  static Error redirectHeaders(http::Request& next, const std::vector<http::Request>& via);

  std::shared_ptr<endpointHolder> endpointURL_;
  std::shared_ptr<credentials::Credentials> credsProvider_;
  credentials::SignatureType overrideSignerType_ = credentials::SignatureType::SignatureDefault;
  struct {
    std::string appName;
    std::string appVersion;
  } appInfo_;
  bool secure_ = false;
  std::shared_ptr<s3client::HttpClient> httpClient_;
  std::shared_ptr<bucketLocationCache> bucketLocCache_;
  bool isTraceEnabled_ = false;
  bool traceErrorsOnly_ = false;
  vorerero::io::Writer* traceOutput_ = nullptr;
  RequestInitiatedCallback requestCallback_;
  RequestCompletedCallback responseCallback_;
  ErrorCallback errorCallback_;
  std::shared_ptr<http::Header> rawRequestHeaders_;
  std::shared_ptr<http::Header> rawResponseHeaders_;
  std::string s3AccelerateEndpoint_;
  std::string region_;
  std::shared_ptr<lockedRandSource> random_;
  BucketLookupType lookup_ = BucketLookupType::BucketLookupAuto;
  HasherFactory md5Hasher_;
  HasherFactory sha256Hasher_;
  std::function<std::chrono::system_clock::time_point()> signingClock_;
};

// --- helpers of the client ---
Result<http::URL> getEndpointURL(const std::string& endpoint, bool secure);
Error isValidEndpointURL(const http::URL& endpoint);
std::string getDefaultLocation(const http::URL& endpoint, const std::string& regionOverride);
bool IsAmazonFIPSEndpoint(const http::URL& endpoint);
std::string getS3Endpoint(const std::string& region);
std::string getDOEndpoint(const http::URL& endpoint, const std::string& region);
std::string getAliEndpoint(const std::string& region);
std::string getWasabiEndpoint(const std::string& region);
std::string getHuaweiEndpoint(const std::string& region);

// The query text with the values of signatures, credentials and security
// tokens hidden, for logs and traces.
std::string redactQuery(std::string_view rawQuery);
// The URL's text with its query so redacted.
std::string redactedURL(const http::URL& url);
// The Authorization value with its key and signature hidden.
std::string redactSignature(std::string_view authorization);
// Reads the body to its end (bounded), discarding it, and closes it.
void closeResponse(http::Response* resp);
// PUT and POST with a body and length 0: an empty body is dropped; a body
// with data is sent with an unknown length.
void removeEmptyRequestBody(http::Request& req);
// Reads up to limit bytes of the reply body ahead and gives the reply a body
// that yields them, then the rest.
Result<std::string> peekBody(http::Response& resp, size_t limit);
// Parses the first kMaxErrorBody bytes of the reply and leaves the whole
// body readable again.
Result<ErrorResponse> parseErrorResponse(http::Response& resp, const std::string& bucket, const std::string& object);
std::pair<std::string, std::string> urlPath2BucketObjectName(const http::URL* url);
Result<std::string> processBucketLocationResponse(http::Response& resp, const std::string& bucket);
Result<std::vector<std::string>> getDigitalOceanRetryRegions(const std::string& endpointRegion);

}  // namespace s3client
