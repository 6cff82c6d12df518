// ossBackendClient: the backend client of Alibaba OSS through its
// S3-compatible interface. Over the metadata rule (no "_" in metadata
// names) it speaks OSS's dialect: the raw request headers get their OSS
// names before a write, copy, read or removal; metadata answered under
// X-Oss-Meta- names comes back under X-Amz-Meta- names; ETags are lower
// case in every answer and upper case where sent; the default storage class
// "STANDARD" is hidden; a copy condition OSS answers with 304 becomes
// PreconditionFailed; V2 listings are answered from V1 ones. The copy
// modified-since condition, which the OSS form leaves out, is tested here
// (one HEAD of the source) instead of being ignored.
//
// Object names beginning with "/" are refused (ObjectNameInvalid) before a
// put or removal is sent.
//
// A completion checks the sizes of the first 1000 listed parts (the last
// listed one exempt) and answers from the completion reply alone: one part
// listing, no HEAD.
//
// Thread safety: as s3BackendClient.
#pragma once

#include "cmd/bridge/router/backend_s3_quirks.h"

namespace vorerero::bridge::router {

class ossBackendClient : public metadataQuirksBackendClient {
 public:
  using metadataQuirksBackendClient::metadataQuirksBackendClient;

  // The raw request headers in the OSS dialect.
  s3client::http::Header getProxyRequestHeaders();
  // Replaces both raw records; the request record gets headers' OSS form.
  void setProxyRequestHeaders(const s3client::http::Header& headers);
  // The raw reply headers in the S3 dialect.
  s3client::http::Header getProxyResponseHeaders();

  // Waits 100 ms after the provider confirmed the bucket, which OSS needs
  // before the bucket takes requests.
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const cmd::QueryValues& query, cmd::PutObjReader& data,
                                           const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                     const std::string& destBucket, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                               const std::string& continuationToken, const std::string& delimiter,
                                               int64_t maxKeys, bool fetchOwner,
                                               const std::string& startAfter) override;
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                             const cmd::ObjectOptions& opts) override;
  // Answers Bucket, Name and ETag of the completion reply only.
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;

 private:
  // The raw request headers translated and cleaned; the reply record emptied.
  void prepareRequestHeaders();
};

}  // namespace vorerero::bridge::router
