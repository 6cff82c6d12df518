// A client of the Cloud Storage JSON API: the bucket, object, compose,
// rewrite and bucket-ACL calls the gateway uses. Bodies stream through
// io::Reader both ways; each request carries its caller's Context, which
// ends its transfer. Error replies come back as GoogleAPIError with their
// reasons; a missing bucket or object as ErrBucketNotExist or
// ErrObjectNotExist; transport failures as s3client::URLError.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/gateway/gcs/service_account.h"
#include "pkg/base/context.h"
#include "s3client/pkg/http/request.h"

namespace vorerero::cmd::gcs {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view kDefaultEndpoint = "https://storage.googleapis.com";
// Chunk sizes of an object writer: the whole body in one request, or a
// resumable session in chunks of this size.
inline constexpr int64_t kResumableChunkSize = int64_t{8} * 1024 * 1024;

extern const Error ErrBucketNotExist;  // "storage: bucket doesn't exist"
extern const Error ErrObjectNotExist;  // "storage: object doesn't exist"

struct GoogleErrorItem {
  std::string Reason;
  std::string Message;
};

struct GoogleAPIError {
  int Code = 0;
  std::string Text;  // the reply's message
  std::vector<GoogleErrorItem> Errors;
  std::string Message() const;
};

struct BucketAttrs {
  std::string Name;
  Time Created;
  std::string Location;
};

// The attributes an upload, copy or composition sets.
struct WritableAttrs {
  std::string ContentType;
  std::string ContentEncoding;
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentLanguage;
  std::map<std::string, std::string> Metadata;
};

struct ObjectAttrs {
  std::string Bucket;
  std::string Name;
  int64_t Size = 0;
  Time Updated;
  Time Created;
  uint32_t CRC32C = 0;
  int64_t Generation = 0;
  WritableAttrs Attrs;
  // Set alone on the prefix entries of a delimited listing.
  std::string Prefix;
};

struct ObjectPage {
  // Objects and prefix entries, in name order.
  std::vector<ObjectAttrs> Entries;
  std::string NextPageToken;  // "" on the last page
};

struct BucketPage {
  std::vector<BucketAttrs> Buckets;
  std::string NextPageToken;
};

struct ACLRule {
  std::string Entity;
  std::string Role;
};

// Every exchange goes through the transport handed to the client; tokens
// come from tokens unless it is null (anonymous).
class StorageClient {
 public:
  // endpoint: scheme and host (and port), optionally a path prefix.
  static Result<StorageClient> New(const std::string& endpoint, std::shared_ptr<s3client::http::RoundTripper> transport,
                                   std::shared_ptr<TokenSource> tokens);

  Result<BucketAttrs> GetBucket(const Context& ctx, const std::string& bucket) const;
  Error InsertBucket(const Context& ctx, const std::string& project, const std::string& bucket,
                     const std::string& location) const;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) const;
  Result<BucketPage> ListBuckets(const Context& ctx, const std::string& project, const std::string& pageToken) const;

  Result<ObjectAttrs> GetObject(const Context& ctx, const std::string& bucket, const std::string& object) const;
  // The object's bytes as stored (never decompressed) from offset, length
  // bytes (<= 0: to the end). The body streams.
  Result<s3client::http::Response> ReadObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                              int64_t offset, int64_t length) const;
  // Writes what r yields (size bytes, < 0 unknown). chunkSize 0 sends it in
  // one request (chunked when the size is unknown), else in a resumable
  // session of chunkSize chunks through one buffer. The stored CRC32C is
  // checked against the bytes sent; a mismatch deletes the generation
  // written, never a later writer's.
  Result<ObjectAttrs> InsertObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const WritableAttrs& attrs, io::Reader& r, int64_t size, int64_t chunkSize) const;
  Result<ObjectAttrs> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                 const std::string& destBucket, const std::string& destObject,
                                 const WritableAttrs& attrs) const;
  // At most 32 sources, all in bucket.
  Result<ObjectAttrs> ComposeObject(const Context& ctx, const std::string& bucket, const std::string& dest,
                                    const std::vector<std::string>& sources, const WritableAttrs& attrs) const;
  // generation > 0: only while the object is that generation.
  Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                     int64_t generation = 0) const;
  // pageSize 0: the service's default.
  Result<ObjectPage> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                 const std::string& delimiter, const std::string& pageToken, int64_t pageSize) const;

  Result<std::vector<ACLRule>> ListBucketACL(const Context& ctx, const std::string& bucket) const;
  Error SetBucketACL(const Context& ctx, const std::string& bucket, const std::string& entity,
                     const std::string& role) const;
  Error DeleteBucketACL(const Context& ctx, const std::string& bucket, const std::string& entity) const;

 private:
  StorageClient() = default;

  s3client::http::Request newRequest(const Context& ctx, const std::string& method, const std::string& path,
                                     const std::vector<std::pair<std::string, std::string>>& query) const;
  // Authorises and sends; a reply outside 2xx (and 308) becomes its error.
  // notFound: what a 404 stands for (empty: the API error itself).
  Result<s3client::http::Response> exchange(s3client::http::Request& req, const Error& notFound = {}) const;

  s3client::http::URL base_;
  std::shared_ptr<s3client::http::RoundTripper> transport_;
  std::shared_ptr<TokenSource> tokens_;
};

}  // namespace vorerero::cmd::gcs
