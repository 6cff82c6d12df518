// BackendRouter: the router of one virtual region. It turns object
// operations on virtual buckets into object-layer calls on the backend
// clients of the region's upstream regions. Its first 18 operations are
// those of MiddlewareLayer, so a router can end a middleware chain.
//
// Routers are built per call or task by the factories (routing.h) and then
// dropped; a router is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/get_object_reader.h"
#include "cmd/object_layer.h"
#include "cmd/put_obj_reader.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/conf/records.h"

namespace vorerero::bridge::router {

class BackendRouter {
 public:
  virtual ~BackendRouter() = default;

  virtual Error AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                     const std::string& uploadID, const std::vector<cmd::CompletePart>& parts) = 0;
  virtual Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                          const std::string& object, const std::string& uploadID,
                                                          const std::vector<cmd::CompletePart>& parts,
                                                          const cmd::ObjectOptions& opts) = 0;
  virtual Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB,
                                             const std::string& srcObject, const conf::VirtualBucket& destVB,
                                             const std::string& destObject, const cmd::ObjectInfo& srcInfo,
                                             const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) = 0;
  virtual Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                               const std::string& srcObject, const conf::VirtualBucket& destVB,
                                               const std::string& destObject, const std::string& uploadID,
                                               int64_t partID, int64_t startOffset, int64_t length,
                                               const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                               const cmd::ObjectOptions& destOpts) = 0;
  virtual Error DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) = 0;
  virtual Error DeleteMultipleObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                      const std::vector<cmd::ObjectIdentifier>& objects, cmd::DeleteCodes& codes) = 0;
  virtual Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb,
                                               const std::string& object, const cmd::ObjectOptions& opts) = 0;
  virtual Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                const std::string& object, const cmd::ObjectOptions& opts) = 0;
  virtual Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(
      const Context& ctx, const conf::VirtualBucket& vb, const std::string& object, const cmd::HTTPRangeSpec* rs,
      const cmd::Header& h, cmd::LockType lockType, const cmd::ObjectOptions& opts) = 0;
  virtual Result<cmd::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& prefix, const std::string& keyMarker,
                                                               const std::string& uploadIDMarker,
                                                               const std::string& delimiter, int64_t maxUploads) = 0;
  virtual Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                                     const std::string& object, const std::string& uploadID,
                                                     int64_t partNumberMarker, int64_t maxParts,
                                                     const cmd::ObjectOptions& opts) = 0;
  virtual Result<cmd::ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const conf::VirtualBucket& vb,
                                                                 const std::string& prefix, const std::string& marker,
                                                                 const std::string& versionMarker,
                                                                 const std::string& delimiter, int64_t maxKeys) = 0;
  virtual Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                                   const std::string& prefix, const std::string& marker,
                                                   const std::string& delimiter, int64_t maxKeys) = 0;
  virtual Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                                       const std::string& prefix, const std::string& continuationToken,
                                                       const std::string& delimiter, int64_t maxKeys, bool fetchOwner,
                                                       const std::string& startAfter) = 0;
  virtual Error MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) = 0;
  virtual Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                 const std::string& object, const cmd::ObjectOptions& opts) = 0;
  // Writes where the bytes now lie into opts.ActiveSegment.
  virtual Result<cmd::ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb,
                                            const std::string& object, cmd::PutObjReader& data,
                                            const cmd::ObjectOptions& opts) = 0;
  virtual Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb,
                                              const std::string& object, const std::string& uploadID, int64_t partID,
                                              cmd::PutObjReader& data, const cmd::ObjectOptions& opts) = 0;
  // The ids (36-character text) of the router's virtual regions.
  virtual std::vector<std::string> Regions() = 0;
  // The ids (36-character text) of the backends behind the router.
  virtual std::vector<std::string> UpstreamBackends() = 0;
};

// One upstream of a router: a backend client and the singleton virtual
// region of its upstream region.
struct upstreamInfo {
  std::shared_ptr<cmd::ObjectLayer> client;
  // Lists exactly one upstream region.
  std::shared_ptr<conf::VirtualRegion> simpleRegion;
  // The provider key of the backend's endpoint, or "WBC" / "RC".
  std::string provider;
  std::string backendID;
};

// The name of vb's upstream bucket serving region on the upstream region of
// upstream.simpleRegion. Fails with the region's single-upstream check
// ("virtual region is not simple", "upstream region missing", "too many
// upstream regions") or "upstream bucket not available for virtual region
// <name>: upstream bucket name missing".
Result<std::string> upstreamBucketName(const conf::VirtualBucket& vb, const conf::VirtualRegion& region,
                                       const upstreamInfo& upstream);

}  // namespace vorerero::bridge::router
