// registryMiddleware: the outermost object layer. It makes the object
// registry the authority on which objects, versions and uploads exist:
// writes register what the layers below stored, and object information,
// deletions and listings are answered from the registry alone. Below it the
// client's key is never seen: writes and reads use the registry's version
// id, multipart operations the registry's upload id as the object name and
// the lower layer's upload id as the upload id.
//
// A value is cheap and built per operation; it keeps no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/bridge/router/backend_fs.h"
#include "cmd/get_object_reader.h"
#include "cmd/middleware_layer.h"
#include "cmd/put_obj_reader.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::middleware {

class registryMiddleware final : public cmd::MiddlewareLayerBase {
 public:
  // next may be null for a layer that only answers from the registry;
  // operations that need the next layer then fail. bridge gives the
  // facade DeleteObject reads the bucket's versioning from.
  registryMiddleware(std::shared_ptr<cmd::MiddlewareLayer> next, objectregistry::PgRegistry reg,
                     bridge::router::BridgeFn bridge);

  // Writes.
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  // srcInfo must be the registry's information of the source (with its
  // segment links); between buckets its Reader is the source's stream.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
                                     const conf::VirtualBucket& destVB, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  // REQUIRES: opts.Rollbacks, to which the layers below add their undo steps.
  // A part number uploaded again replaces the earlier upload, whose stored
  // bytes are removed below once the new one is recorded.
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // The caller's parts are not used: the registry's are aborted below.
  Error AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                             const std::string& uploadID, const std::vector<cmd::CompletePart>& parts) override;
  // Registry only; the bytes go with the segment deletion it schedules.
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;
  // Records no part: the handlers copy a part through the read path and
  // PutObjectPart.
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                       const std::string& srcObject, const conf::VirtualBucket& destVB,
                                       const std::string& destObject, const std::string& uploadID, int64_t partID,
                                       int64_t startOffset, int64_t length, const cmd::ObjectInfo& srcInfo,
                                       const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) override;

  // Reads and listings. IsDeleteMarker is set on what GetObjectInfo and
  // GetObjectNInfo return, so a caller can tell a marker from an object.
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  // Reads the version through an instance in a cache region first, and on a
  // failure through the next instance; the first error when none serves.
  // A copy's precondition test (CheckCopyPrecondFn) is run here on the
  // version about to be read, never below, where names and times are the
  // store's: what the copy checks is what it reads (PreConditionFailed
  // when the test fails; a delete marker is not tested).
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix,
                                           const std::string& marker, const std::string& delimiter,
                                           int64_t maxKeys) override;
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                               const std::string& prefix, const std::string& continuationToken,
                                               const std::string& delimiter, int64_t maxKeys, bool fetchOwner,
                                               const std::string& startAfter) override;
  Result<cmd::ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const conf::VirtualBucket& vb,
                                                         const std::string& prefix, const std::string& marker,
                                                         const std::string& versionMarker, const std::string& delimiter,
                                                         int64_t maxKeys) override;
  Result<cmd::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& vb,
                                                       const std::string& prefix, const std::string& keyMarker,
                                                       const std::string& uploadIDMarker, const std::string& delimiter,
                                                       int64_t maxUploads) override;
  Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                             const std::string& object, const std::string& uploadID,
                                             int64_t partNumberMarker, int64_t maxParts,
                                             const cmd::ObjectOptions& opts) override;

 private:
  Result<objectregistry::ObjectInfo> lookup(const Context& ctx, const conf::VirtualBucket& vb,
                                            const std::string& object, const std::string& versionID) const;
  // A completion sent again for an upload that is gone (a client that lost
  // the first reply): the key's latest version when it is that upload's
  // object with the same parts, which is answered the same way, and a list
  // the completion refused for its form (a part named twice) refused the
  // same way; else notFound (the upload's own error). sorted: the list in
  // part order, as the completion takes it.
  Result<cmd::ObjectInfo> completedBefore(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                          const std::string& uploadID, const std::vector<cmd::CompletePart>& sorted,
                                          const Error& notFound) const;
  // InvalidPart for the first part that a list in part order names twice.
  static Error repeatedPart(const std::vector<cmd::CompletePart>& sorted);

  objectregistry::PgRegistry reg_;
  bridge::router::BridgeFn bridge_;
};

// The object-layer information of a registered version, as writes return
// it; withTree adds expiry, segment links and extended attributes. An SSE-C
// object's ETag is the one its reads show (the sealed ETag's tail), as the
// store's own reads show it.
cmd::ObjectInfo objectInfoFromRegistry(const conf::VirtualBucket& vb, const objectregistry::ObjectInfo& o,
                                       bool withTree);

}  // namespace vorerero::middleware
