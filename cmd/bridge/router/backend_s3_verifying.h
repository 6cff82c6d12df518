// Provider clients that do part of their provider's work themselves, by the
// procedures of backend_s3_procedures.h:
//
//   client        completion         copy  V2 listing   base
//   exoscale      A (with name), C   D     the base's   metadata rule
//   pilw          A (with name), C   D     E            plain
//   huawei        B (lenient), C     base  E            plain
//   dreamHost...  A, B (strict), C   D     E            metadata rule
//
// The exoscale and DreamHost/DigitalOcean copies skip the metadata rule, as
// they go to the plain client's copy directly.
//
// Thread safety: as s3BackendClient.
#pragma once

#include "cmd/bridge/router/backend_s3.h"
#include "cmd/bridge/router/backend_s3_quirks.h"

namespace vorerero::bridge::router {

#define VORERERO_COMPLETE_OVERRIDE                                                                           \
  Result<cmd::ObjectInfo> CompleteMultipartUpload(                                                           \
      const Context& ctx, const std::string& bucket, const std::string& object, const std::string& uploadID, \
      const std::vector<cmd::CompletePart>& parts, const cmd::ObjectOptions& opts) override
#define VORERERO_COPY_OVERRIDE                                                                                       \
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject, \
                                     const std::string& destBucket, const std::string& destObject,                   \
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,              \
                                     const cmd::ObjectOptions& destOpts) override
#define VORERERO_LIST_V2_OVERRIDE                                                                                     \
  Result<cmd::ListObjectsV2Info> ListObjectsV2(                                                                       \
      const Context& ctx, const std::string& bucket, const std::string& prefix, const std::string& continuationToken, \
      const std::string& delimiter, int64_t maxKeys, bool fetchOwner, const std::string& startAfter) override

class exoscaleBackendClient : public metadataQuirksBackendClient {
 public:
  using metadataQuirksBackendClient::metadataQuirksBackendClient;
  VORERERO_COMPLETE_OVERRIDE;
  VORERERO_COPY_OVERRIDE;
};

class pilwBackendClient : public s3BackendClient {
 public:
  using s3BackendClient::s3BackendClient;
  VORERERO_COMPLETE_OVERRIDE;
  VORERERO_COPY_OVERRIDE;
  VORERERO_LIST_V2_OVERRIDE;
};

class huaweiBackendClient : public s3BackendClient {
 public:
  using s3BackendClient::s3BackendClient;
  VORERERO_COMPLETE_OVERRIDE;
  VORERERO_LIST_V2_OVERRIDE;
};

// For "dreamhost", "dreamhost-legacy" and "digitalocean".
class dreamHostAndDigitalQuirksBackendClient : public metadataQuirksBackendClient {
 public:
  using metadataQuirksBackendClient::metadataQuirksBackendClient;
  VORERERO_COMPLETE_OVERRIDE;
  VORERERO_COPY_OVERRIDE;
  VORERERO_LIST_V2_OVERRIDE;
};

#undef VORERERO_COMPLETE_OVERRIDE
#undef VORERERO_COPY_OVERRIDE
#undef VORERERO_LIST_V2_OVERRIDE

}  // namespace vorerero::bridge::router
