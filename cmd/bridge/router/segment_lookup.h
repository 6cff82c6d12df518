// The last layer of the read path (NewSegmentLookupBackend): picks the
// router of the region where the read's active segment instance lies.
#pragma once

#include <memory>

#include "cmd/bridge/router/routing.h"
#include "cmd/get_object_reader.h"
#include "cmd/middleware_layer.h"
#include "cmd/put_obj_reader.h"

namespace vorerero::bridge::router {

// Declares a middleware layer that overrides the bucket, object, multipart and listing calls of
// cmd::MiddlewareLayer and holds a shared Routing for them. That pointer is the only field the
// class adds, so calls share nothing else through it. Failures come back as values: a plain Error
// where there is nothing to return, otherwise a Result holding either the value or the error. As
// the methods are marked override, a changed signature in the base stops the build here instead of
// leaving a method that no longer gets called.
class segmentLookupBackend final : public cmd::MiddlewareLayer {
 public:
  // The pointer is taken by value and moved into the field, so a caller that keeps its own copy
  // sees the count go from 1 to 2 and not 3, and one that passes a temporary leaves it at 1.
  explicit segmentLookupBackend(std::shared_ptr<Routing> routing) : routing_(std::move(routing)) {}

  Error AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                             const std::string& uploadID, const std::vector<cmd::CompletePart>& uploadedParts) override;
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // The source pair comes before the destination pair and both have the same types, so swapped
  // arguments still compile and would turn the copy around.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
                                     const conf::VirtualBucket& destVB, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  // partID, startOffset and length are three int64_t in a row, so the compiler accepts them in any
  // order; check the sequence at each call site.
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                       const std::string& srcObject, const conf::VirtualBucket& destVB,
                                       const std::string& destObject, const std::string& uploadID, int64_t partID,
                                       int64_t startOffset, int64_t length, const cmd::ObjectInfo& srcInfo,
                                       const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) override;
  Error DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  // codes is a non-const reference, which gives this call two ways to report: the returned Error
  // and whatever is written into codes. A caller has to look at both.
  Error DeleteMultipleObjects(const Context& ctx, const conf::VirtualBucket& vb,
                              const std::vector<cmd::ObjectIdentifier>& objects, cmd::DeleteCodes& codes) override;
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  // rs is a pointer, and the only parameter in this class that can be null; the others are
  // references or plain values. On success the reader belongs to the caller through the
  // unique_ptr, and on error there is no reader to release.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  // The delimiter comes after both markers here, while ListPaginatedMultipartUploads of the S3
  // client takes it right after prefix. All four are strings, so handing them on by position would
  // compile and mix them up.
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
  // maxKeys and fetchOwner convert into each other silently. Swapped, a call with 1000 and false
  // would ask for 0 keys and set fetchOwner to true.
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                               const std::string& prefix, const std::string& continuationToken,
                                               const std::string& delimiter, int64_t maxKeys, bool fetchOwner,
                                               const std::string& startAfter) override;
  Error MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  // data is a non-const reference: the caller keeps ownership and must keep the reader alive for
  // the whole call, which may change the reader's state.
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;

 private:
  // Shared ownership keeps the Routing alive at least as long as this layer, even after its other
  // holders have let go.
  std::shared_ptr<Routing> routing_;
};

}  // namespace vorerero::bridge::router
