// compositeBackendRouter: the router of a replicated or erasure-coded
// region. Every object is coded into one shard per upstream region (whole
// copies for replication), each stored as an ordinary object in the virtual
// bucket's upstream bucket there; the call's segment instance records where
// each shard went, and reads rebuild the data from any K shards.
//
// Every multi-upstream operation runs one task per upstream at once on the
// coder's worker threads (never queued behind each other) and collects one
// report per task. Tasks may outlive the call that started them; they own
// shares of everything they touch.
//
// Thread safety: one task uses a router; its clients are shared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/router/backend_base.h"
#include "cmd/bridge/router/composite_internal.h"
#include "cmd/bridge/router/routing.h"
#include "pkg/objectregistry/records.h"

namespace vorerero::bridge::router {

extern const Error errInvalidDispersalType;        // "invalid dispersal type"
extern const Error errInvalidPerformanceProfile;   // "invalid performance profile"
extern const Error errBackendHasNoMatchingRegion;  // "backend has no matching region"

// The upload id of a composite multipart upload, as the caller stores it.
struct multipartUploadID {
  std::map<std::string, int> ShardIndexes;  // region key -> shard index
  std::map<std::string, std::string> UpstreamUploadIDs;
  objectregistry::TarnelConfig TarnelConfig;
  bool hasCoder = false;  // "Coder" is null when false
};

// The ETag of one part of a composite upload.
struct multipartETag {
  std::map<std::string, std::string> UpstreamETags;  // region key -> ETag
};

// Compact JSON, members in the fixed order, map keys ascending. Fails for
// texts JSON cannot hold (an upstream id or ETag that is not UTF-8).
Result<std::string> encodeUploadID(const multipartUploadID& id);
Result<std::string> encodePartETag(const multipartETag& etag);
// Fails with the decoder's error for text that is not of that shape.
Result<multipartUploadID> decodeUploadID(const std::string& text);
Result<multipartETag> decodePartETag(const std::string& text);

class compositeBackendRouter final : public BackendRouter {
 public:
  compositeBackendRouter(std::vector<upstreamInfo> upstream, std::shared_ptr<const conf::VirtualRegion> vregion)
      : upstream_(std::move(upstream)), vregion_(std::move(vregion)) {}

  Error MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  Error DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  Error Shutdown(const Context& ctx);
  cmd::StorageInfo StorageInfo(const Context&) { return {}; }
  Result<std::string> GetBucketLocation(const Context&, const std::string&) { return vregion_->Name; }
  std::vector<std::string> Regions() override { return {vregion_->ID.String()}; }
  std::vector<std::string> UpstreamBackends() override;

  // Codes the data into one shard per upstream and uploads them all; waits
  // for every upload (or the context) and then for the coder to let go of
  // `data`. Fills opts.ActiveSegment; adds the removal of every stored
  // shard to opts.Rollbacks.
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  // Returns once K shard reads are open (an error when fewer can be); the
  // reader rebuilds the range from whichever shards stay readable.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;

  // A failure on one upstream aborts the uploads the others started.
  Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  // Returns only once the coder has let go of `data`.
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  // Records each shard with the sum of its coded part sizes. When it fails,
  // the shard objects it completed are removed again.
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  Error AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                             const std::string& uploadID, const std::vector<cmd::CompletePart>& parts) override;

  // Not served by a composite region: NotImplemented, no upstream call.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
                                     const conf::VirtualBucket& destVB, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                       const std::string& srcObject, const conf::VirtualBucket& destVB,
                                       const std::string& destObject, const std::string& uploadID, int64_t partID,
                                       int64_t startOffset, int64_t length, const cmd::ObjectInfo& srcInfo,
                                       const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) override;
  Error DeleteMultipleObjects(const Context& ctx, const conf::VirtualBucket& vb,
                              const std::vector<cmd::ObjectIdentifier>& objects, cmd::DeleteCodes& codes) override;
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  Result<cmd::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& vb,
                                                       const std::string& prefix, const std::string& keyMarker,
                                                       const std::string& uploadIDMarker, const std::string& delimiter,
                                                       int64_t maxUploads) override;
  Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                             const std::string& object, const std::string& uploadID,
                                             int64_t partNumberMarker, int64_t maxParts,
                                             const cmd::ObjectOptions& opts) override;
  Result<cmd::ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const conf::VirtualBucket& vb,
                                                         const std::string& prefix, const std::string& marker,
                                                         const std::string& versionMarker, const std::string& delimiter,
                                                         int64_t maxKeys) override;
  Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix,
                                           const std::string& marker, const std::string& delimiter,
                                           int64_t maxKeys) override;
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                               const std::string& prefix, const std::string& continuationToken,
                                               const std::string& delimiter, int64_t maxKeys, bool fetchOwner,
                                               const std::string& startAfter) override;

  const std::vector<upstreamInfo>& upstreams() const { return upstream_; }

 private:
  composite::callArgs args(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                           const cmd::ObjectOptions& opts) const {
    return {.ctx = ctx, .ups = upstream_, .vregion = vregion_, .vb = vb, .object = object, .opts = opts};
  }

  std::vector<upstreamInfo> upstream_;
  std::shared_ptr<const conf::VirtualRegion> vregion_;
};

// One upstream per upstream region of region, in its order; each upstream's
// simple region is a copy narrowed to that one upstream region.
Result<std::shared_ptr<compositeBackendRouter>> newCompositeBackendRouter(const Context& ctx, backendClients& clients,
                                                                          const conf::VirtualRegion& region);

}  // namespace vorerero::bridge::router
