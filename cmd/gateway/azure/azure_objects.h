// The Azure gateway: an object layer over one Azure Blob Storage account.
// A bucket is a container, an object a block blob; a multipart upload is a
// set of uncommitted blocks of the object's blob plus small JSON records
// under the hidden prefix "vorerero.sys.tmp/", which listings never show.
//
// One gateway per backend and region is cached and shared by all requests;
// each request works on a copy from WithRequestLogging carrying that
// request's callbacks. Copies share the listing-marker cache.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "cmd/gateway/azure/blob_client.h"
#include "cmd/gateway/azure/logging_sender.h"
#include "cmd/gateway/azure/marker_cache.h"
#include "cmd/gateway_unsupported.h"
#include "pkg/auth/credentials.h"

namespace vorerero::cmd::azure {

// The storage emulator's published development account key; with it the
// gateway speaks plain HTTP.
inline constexpr std::string_view kEmulatorAccountKey =
    "QzVtN0pLcGZ4UnRZd2VBc0RmR2hKa0xtTm9QcVJzVHVWd1h5WmFCY0RlRmdIaUprTG1Ob1BxUnNUdVZ3WHlaMQ==";

inline constexpr std::string_view kHiddenPrefix = "vorerero.sys.tmp/";

// Objects from this size on are sent as blocks.
inline constexpr int64_t kSinglePutLimit = int64_t{10} * 1024 * 1024;
inline constexpr int64_t kBlockSize = int64_t{100} * 1024 * 1024;
inline constexpr int64_t kMinPartSize = int64_t{5} * 1024 * 1024;

class azureObjects final : public GatewayUnsupported {
 public:
  azureObjects(BlobClient client, loggingSender sender, bool anonymous, std::shared_ptr<azureMarkerCache> cache);

  // A copy whose requests go through the given callbacks.
  std::shared_ptr<azureObjects> withCallbacks(s3client::RequestInitiatedCallback onRequest,
                                              s3client::RequestCompletedCallback onResponse,
                                              s3client::ErrorCallback onError) const;
  const BlobClient& client() const { return client_; }
  const loggingSender& sender() const { return sender_; }
  azureMarkerCache& markerCache() const { return *markerCache_; }

  Error Shutdown(const Context&) override { return {}; }
  cmd::StorageInfo StorageInfo(const Context&) override { return {}; }
  bool IsCompressionSupported() override { return false; }

  // Buckets.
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
  Error toObjectErr(const Error& err, std::string_view bucket = {}, std::string_view object = {}) const;
  // Sends what r yields as blocks of at most kBlockSize: of known sizes
  // while size >= 0 is left, else as they fill. Appends their ids; the
  // bytes sent come back.
  Result<int64_t> putBlocks(const Context& ctx, const std::string& bucket, const std::string& object, io::Reader& r,
                            int64_t size, std::vector<std::string>& ids) const;
  Error checkUploadIDExists(const Context& ctx, const std::string& bucket, const std::string& object,
                            const std::string& uploadID) const;
  // The part numbers of an upload's part records, ascending: every page.
  Result<std::vector<int64_t>> listPartNumbers(const Context& ctx, const std::string& bucket, const std::string& object,
                                               const std::string& uploadID) const;

  BlobClient client_;
  loggingSender sender_;
  bool anonymous_;
  std::shared_ptr<azureMarkerCache> markerCache_;
};

// Builds the gateway for an account: creds.AccessKey is the account name,
// creds.SecretKey the base64 account key. transport: the backend's HTTP
// transport. endpoint: where requests go when it is not an Azure host.
Result<std::shared_ptr<ObjectLayer>> NewObjectLayer(const std::string& backendName, const std::string& endpoint,
                                                    const std::string& region, const auth::Credentials& creds,
                                                    bool anonymous,
                                                    std::shared_ptr<s3client::http::RoundTripper> transport);

// A per-request copy of an Azure gateway with the request's callbacks; any
// other layer comes back unchanged.
std::shared_ptr<ObjectLayer> WithRequestLogging(const std::shared_ptr<ObjectLayer>& layer,
                                                s3client::RequestInitiatedCallback onRequest,
                                                s3client::RequestCompletedCallback onResponse,
                                                s3client::ErrorCallback onError);

}  // namespace vorerero::cmd::azure
