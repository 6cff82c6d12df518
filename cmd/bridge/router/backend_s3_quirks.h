// metadataQuirksBackendClient: the S3 backend client for providers that
// cannot store user metadata whose name holds "_": such an upload or copy is
// refused with UnsupportedMetadata before anything is sent. The base of the
// Alibaba OSS, Exoscale and DreamHost/DigitalOcean clients.
//
// Thread safety: as s3BackendClient.
#pragma once

#include "cmd/bridge/router/backend_s3.h"

namespace vorerero::bridge::router {

class metadataQuirksBackendClient : public s3BackendClient {
 public:
  using s3BackendClient::s3BackendClient;

  // UnsupportedMetadata (logged) for the first user-metadata name holding
  // "_"; values and other names are not looked at.
  Error isValidMetadata(const Context& ctx, const cmd::Metadata& metadata) const;

  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  // Tests the source information's metadata, which a copy carries over.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                     const std::string& destBucket, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
};

}  // namespace vorerero::bridge::router
