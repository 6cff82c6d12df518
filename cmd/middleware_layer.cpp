/*
 * Passes each object operation to next_, the layer below, with the same arguments, and returns its
 * result untouched, errors included. It adds no checks, locks, retries or state, so a layer built
 * on it has to supply only the operations it changes. next_ is used without a null check and must
 * be set before the first call. Each method calls its namesake below and no other method of this
 * class, so changing one operation leaves related ones as they were.
 */
#include "cmd/middleware_layer.h"

#include "cmd/get_object_reader.h"

namespace vorerero::cmd {

Error MiddlewareLayerBase::AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                const std::string& object, const std::string& uploadID,
                                                const std::vector<CompletePart>& uploadedParts) {
  return next_->AbortMultipartUpload(ctx, vb, object, uploadID, uploadedParts);
}

// The parts go down in the caller's order, neither sorted nor checked here.
Result<ObjectInfo> MiddlewareLayerBase::CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                                const std::string& object, const std::string& uploadID,
                                                                const std::vector<CompletePart>& parts,
                                                                const ObjectOptions& opts) {
  return next_->CompleteMultipartUpload(ctx, vb, object, uploadID, parts, opts);
}

// Both buckets go to the same next_, and srcInfo is passed on as given, not looked up again. The
// source and destination parameters have matching types, so swapping a pair, such as srcOpts and
// destOpts, would still compile.
Result<ObjectInfo> MiddlewareLayerBase::CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB,
                                                   const std::string& srcObject, const conf::VirtualBucket& destVB,
                                                   const std::string& destObject, const ObjectInfo& srcInfo,
                                                   const ObjectOptions& srcOpts, const ObjectOptions& destOpts) {
  return next_->CopyObject(ctx, srcVB, srcObject, destVB, destObject, srcInfo, srcOpts, destOpts);
}

Result<PartInfo> MiddlewareLayerBase::CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                                     const std::string& srcObject, const conf::VirtualBucket& destVB,
                                                     const std::string& destObject, const std::string& uploadID,
                                                     int64_t partID, int64_t startOffset, int64_t length,
                                                     const ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                                     const ObjectOptions& destOpts) {
  // partID, startOffset and length are all int64_t, so the compiler does not notice if their order
  // changes.
  return next_->CopyObjectPart(ctx, srcVB, srcObject, destVB, destObject, uploadID, partID, startOffset, length,
                               srcInfo, srcOpts, destOpts);
}

Error MiddlewareLayerBase::DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) {
  return next_->DeleteBucket(ctx, vb);
}

// There are two results: the returned Error and codes, a non-const reference that the next layer
// fills in the caller's own object. A layer that changes the outcome has to consider both. The
// objects are not sent through DeleteObject, so logic added there does not apply to them.
Error MiddlewareLayerBase::DeleteMultipleObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                                 const std::vector<ObjectIdentifier>& objects, DeleteCodes& codes) {
  return next_->DeleteMultipleObjects(ctx, vb, objects, codes);
}

Result<ObjectInfo> MiddlewareLayerBase::DeleteObject(const Context& ctx, const conf::VirtualBucket& vb,
                                                     const std::string& object, const ObjectOptions& opts) {
  return next_->DeleteObject(ctx, vb, object, opts);
}

// GetObjectNInfo does not come through here, so a layer that alters the ObjectInfo has to do so in
// both places for them to agree.
Result<ObjectInfo> MiddlewareLayerBase::GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                      const std::string& object, const ObjectOptions& opts) {
  return next_->GetObjectInfo(ctx, vb, object, opts);
}

// rs is forwarded without being dereferenced, so a null pointer reaches the next layer as it is.
// Ownership of the reader moves to the caller and this layer keeps no hold on it; a layer that
// wants to act on the data must wrap the reader before returning it. Destroying the unique_ptr
// needs the complete GetObjectReader type, not just a forward declaration.
Result<std::unique_ptr<GetObjectReader>> MiddlewareLayerBase::GetObjectNInfo(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& object, const HTTPRangeSpec* rs,
    const Header& h, LockType lockType, const ObjectOptions& opts) {
  return next_->GetObjectNInfo(ctx, vb, object, rs, h, lockType, opts);
}

// prefix, both markers and delimiter are all strings, so only their position tells them apart.
// maxUploads is not limited here.
Result<ListMultipartsInfo> MiddlewareLayerBase::ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& vb,
                                                                     const std::string& prefix,
                                                                     const std::string& keyMarker,
                                                                     const std::string& uploadIDMarker,
                                                                     const std::string& delimiter, int64_t maxUploads) {
  return next_->ListMultipartUploads(ctx, vb, prefix, keyMarker, uploadIDMarker, delimiter, maxUploads);
}

Result<ListPartsInfo> MiddlewareLayerBase::ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                                           const std::string& object, const std::string& uploadID,
                                                           int64_t partNumberMarker, int64_t maxParts,
                                                           const ObjectOptions& opts) {
  return next_->ListObjectParts(ctx, vb, object, uploadID, partNumberMarker, maxParts, opts);
}

// One call makes one call below: the page comes back as the next layer built it, with no further
// pages fetched or merged.
Result<ListObjectVersionsInfo> MiddlewareLayerBase::ListObjectVersions(
    const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix, const std::string& marker,
    const std::string& versionMarker, const std::string& delimiter, int64_t maxKeys) {
  return next_->ListObjectVersions(ctx, vb, prefix, marker, versionMarker, delimiter, maxKeys);
}

// ListObjectsV2 and ListObjectVersions have their own paths to next_, so a layer that filters or
// renames listed objects must cover all three.
Result<ListObjectsInfo> MiddlewareLayerBase::ListObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                                         const std::string& prefix, const std::string& marker,
                                                         const std::string& delimiter, int64_t maxKeys) {
  return next_->ListObjects(ctx, vb, prefix, marker, delimiter, maxKeys);
}

// The token is neither read nor changed here. maxKeys and fetchOwner convert to each other
// silently: swapped, a limit of 1000 would become true and a false fetchOwner would become a limit
// of 0.
Result<ListObjectsV2Info> MiddlewareLayerBase::ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                                             const std::string& prefix,
                                                             const std::string& continuationToken,
                                                             const std::string& delimiter, int64_t maxKeys,
                                                             bool fetchOwner, const std::string& startAfter) {
  return next_->ListObjectsV2(ctx, vb, prefix, continuationToken, delimiter, maxKeys, fetchOwner, startAfter);
}

Error MiddlewareLayerBase::MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) {
  return next_->MakeBucket(ctx, vb);
}

// The upload ID is returned just as the next layer issued it, so later part, complete and abort
// calls can pass the same string back down.
Result<std::string> MiddlewareLayerBase::NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                            const std::string& object, const ObjectOptions& opts) {
  return next_->NewMultipartUpload(ctx, vb, object, opts);
}

// data is a non-const reference that is not touched here, so the next layer receives it in the
// state the caller left it. A layer that reads from it first changes what is stored below.
Result<ObjectInfo> MiddlewareLayerBase::PutObject(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, PutObjReader& data,
                                                  const ObjectOptions& opts) {
  return next_->PutObject(ctx, vb, object, data, opts);
}

// As in PutObject, data goes down unread; partID is passed on without a range check.
Result<PartInfo> MiddlewareLayerBase::PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb,
                                                    const std::string& object, const std::string& uploadID,
                                                    int64_t partID, PutObjReader& data, const ObjectOptions& opts) {
  return next_->PutObjectPart(ctx, vb, object, uploadID, partID, data, opts);
}

}  // namespace vorerero::cmd
