// The B2 gateway: an object layer over one Backblaze B2 account through the
// native API. A bucket is a B2 bucket, an object the current version of a
// B2 file of that name (its ETag made from the file id), a multipart
// upload an unfinished B2 large file whose id is the upload id; the gateway
// keeps no records of its own.
//
// One gateway per backend and region is cached and shared by all requests;
// each request works on a view from WithRequestLogging carrying that
// request's callbacks. Views share the account's authorisation, which a
// bucket lookup renews once when B2 advises it.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "cmd/gateway/b2/b2_client.h"
#include "cmd/gateway_unsupported.h"
#include "pkg/auth/credentials.h"

namespace vorerero::cmd::b2 {

// B2 knows no regions in its API: every bucket answers this one.
inline constexpr std::string_view kLocation = "us-west-b2";

class b2Objects final : public GatewayUnsupported {
 public:
  b2Objects(auth::Credentials creds, Client client, std::string backendName);

  // A view whose B2 calls go through the given callbacks.
  std::shared_ptr<b2Objects> withCallbacks(Callbacks cb) const;
  const Client& client() const { return client_; }

  Error Shutdown(const Context&) override { return {}; }
  cmd::StorageInfo StorageInfo(const Context&) override { return {}; }
  bool IsCompressionSupported() override { return false; }

  // Buckets.
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  Error HeadBucket(const Context& ctx, const std::string& bucket) override;
  Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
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

  // The account's buckets; renews the authorisation once when B2 advises
  // it. name: only that bucket ("" for all).
  Result<std::vector<Bucket>> listBuckets(const Context& ctx, const std::string& name = {}) const;
  // The bucket of that name (byte for byte); BucketNotFound when none.
  Result<Bucket> bucket(const Context& ctx, const std::string& name) const;
  Error reAuthorizeAccount(const Context& ctx) const;

 private:
  // Uploads data as the file name of the bucket; "content-type" of meta is
  // its type, the rest its file info.
  Result<ObjectInfo> upload(const Context& ctx, const Bucket& b, const std::string& object, io::Reader& data,
                            int64_t size, Metadata meta) const;
  // Whether uploadID is an unfinished large file of this bucket and name:
  // B2 takes a file id of any bucket of the account, so a request on one
  // key must not reach another's upload. InvalidUploadID when it is not.
  Error checkUpload(const Context& ctx, const Bucket& b, const std::string& object, const std::string& uploadID) const;
  // Every version of the name, hide markers included, newest first.
  Result<std::vector<File>> versionsOf(const Context& ctx, const Bucket& b, const std::string& name) const;

  auth::Credentials creds_;
  Client client_;
  std::string backendName_;
};

// Builds the gateway for an account: creds.AccessKey is the application
// key id, creds.SecretKey the application key. endpoint: the backend's
// endpoint; one on the public API host authorises there over https, any
// other (a test server) is used as it stands.
Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const Context& ctx, const std::string& backendName,
                                                    const std::string& endpoint, const auth::Credentials& creds,
                                                    std::shared_ptr<s3client::http::RoundTripper> transport);

// A per-request view of a B2 gateway with the request's callbacks; any
// other layer comes back unchanged.
std::shared_ptr<ObjectLayer> WithRequestLogging(const std::shared_ptr<ObjectLayer>& layer,
                                                s3client::RequestInitiatedCallback onRequest,
                                                s3client::RequestCompletedCallback onResponse,
                                                s3client::ErrorCallback onError);

}  // namespace vorerero::cmd::b2
