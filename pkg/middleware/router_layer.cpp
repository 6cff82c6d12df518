/*
 * Adapts a backend router to the middleware interface, so that a chain of layers can end in the
 * router. Each call goes straight through with the same arguments in the same order, and the
 * router's result or error comes back unaltered; nothing is checked, retried or translated on the
 * way. The only state is the shared pointer taken at construction, so the adapter adds no locking
 * and no order of calls of its own. Callers get it from the factory at the end, as the interface
 * type.
 */
#include "pkg/middleware/router_layer.h"

namespace vorerero::middleware {

namespace {

using bridge::router::BackendRouter;
using VB = conf::VirtualBucket;
using Str = std::string;

// Lives in the unnamed namespace, so other code holds it only as a cmd::MiddlewareLayer;
// StoreChainTest::writes, for one, puts registryMiddleware round it.
class routerLayer final : public cmd::MiddlewareLayer {
 public:
  // r must not be null: the methods dereference it without a check.
  explicit routerLayer(std::shared_ptr<BackendRouter> r) : r_(std::move(r)) {}

  // object and uploadID are both plain strings, so the compiler would accept them swapped; keep
  // the order the router declares.
  Error AbortMultipartUpload(const Context& ctx, const VB& vb, const Str& object, const Str& uploadID,
                             const std::vector<cmd::CompletePart>& parts) override {
    return r_->AbortMultipartUpload(ctx, vb, object, uploadID, parts);
  }
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const VB& vb, const Str& object,
                                                  const Str& uploadID, const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override {
    return r_->CompleteMultipartUpload(ctx, vb, object, uploadID, parts, opts);
  }
  // Source and destination each bring their own bucket, key and options, and the source comes
  // first in each pair. Swapping two of a kind still compiles but would copy the wrong way.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const VB& srcVB, const Str& srcObject, const VB& destVB,
                                     const Str& destObject, const cmd::ObjectInfo& srcInfo,
                                     const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) override {
    return r_->CopyObject(ctx, srcVB, srcObject, destVB, destObject, srcInfo, srcOpts, destOpts);
  }
  // partID, startOffset and length are three int64_t in a row, so only their position tells them
  // apart.
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const VB& srcVB, const Str& srcObject, const VB& destVB,
                                       const Str& destObject, const Str& uploadID, int64_t partID, int64_t startOffset,
                                       int64_t length, const cmd::ObjectInfo& srcInfo,
                                       const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) override {
    return r_->CopyObjectPart(ctx, srcVB, srcObject, destVB, destObject, uploadID, partID, startOffset, length, srcInfo,
                              srcOpts, destOpts);
  }
  Error DeleteBucket(const Context& ctx, const VB& vb) override { return r_->DeleteBucket(ctx, vb); }
  // Has two outputs: the returned Error and codes, which the router gets by reference and can fill
  // in the caller's own object.
  Error DeleteMultipleObjects(const Context& ctx, const VB& vb, const std::vector<cmd::ObjectIdentifier>& objects,
                              cmd::DeleteCodes& codes) override {
    return r_->DeleteMultipleObjects(ctx, vb, objects, codes);
  }
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const VB& vb, const Str& object,
                                       const cmd::ObjectOptions& opts) override {
    return r_->DeleteObject(ctx, vb, object, opts);
  }
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const VB& vb, const Str& object,
                                        const cmd::ObjectOptions& opts) override {
    return r_->GetObjectInfo(ctx, vb, object, opts);
  }
  // The range is handed on as a raw pointer, not looked at here, so a null one reaches the router
  // as null. The reader in the result belongs to the caller through its unique_ptr; this layer
  // keeps no hold on it.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const VB& vb, const Str& object,
                                                               const cmd::HTTPRangeSpec* rs, const cmd::Header& h,
                                                               cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override {
    return r_->GetObjectNInfo(ctx, vb, object, rs, h, lockType, opts);
  }
  // Four strings follow the bucket: prefix, the two markers, then delimiter. ListObjectVersions
  // has the same shape, while ListObjects has a single marker.
  Result<cmd::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const VB& vb, const Str& prefix,
                                                       const Str& keyMarker, const Str& uploadIDMarker,
                                                       const Str& delimiter, int64_t maxUploads) override {
    return r_->ListMultipartUploads(ctx, vb, prefix, keyMarker, uploadIDMarker, delimiter, maxUploads);
  }
  Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const VB& vb, const Str& object, const Str& uploadID,
                                             int64_t partNumberMarker, int64_t maxParts,
                                             const cmd::ObjectOptions& opts) override {
    return r_->ListObjectParts(ctx, vb, object, uploadID, partNumberMarker, maxParts, opts);
  }
  Result<cmd::ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const VB& vb, const Str& prefix,
                                                         const Str& marker, const Str& versionMarker,
                                                         const Str& delimiter, int64_t maxKeys) override {
    return r_->ListObjectVersions(ctx, vb, prefix, marker, versionMarker, delimiter, maxKeys);
  }
  Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const VB& vb, const Str& prefix, const Str& marker,
                                           const Str& delimiter, int64_t maxKeys) override {
    return r_->ListObjects(ctx, vb, prefix, marker, delimiter, maxKeys);
  }
  // Unlike in ListObjects, the position comes as continuationToken and startAfter, which stand
  // apart in the list; both are passed on, and which one wins is left to the router.
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const VB& vb, const Str& prefix,
                                               const Str& continuationToken, const Str& delimiter, int64_t maxKeys,
                                               bool fetchOwner, const Str& startAfter) override {
    return r_->ListObjectsV2(ctx, vb, prefix, continuationToken, delimiter, maxKeys, fetchOwner, startAfter);
  }
  Error MakeBucket(const Context& ctx, const VB& vb) override { return r_->MakeBucket(ctx, vb); }
  Result<std::string> NewMultipartUpload(const Context& ctx, const VB& vb, const Str& object,
                                         const cmd::ObjectOptions& opts) override {
    return r_->NewMultipartUpload(ctx, vb, object, opts);
  }
  // data is the caller's reader, passed by reference and not read here, so the router sees the
  // body from wherever the layers above left it.
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const VB& vb, const Str& object, cmd::PutObjReader& data,
                                    const cmd::ObjectOptions& opts) override {
    return r_->PutObject(ctx, vb, object, data, opts);
  }
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const VB& vb, const Str& object, const Str& uploadID,
                                      int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override {
    return r_->PutObjectPart(ctx, vb, object, uploadID, partID, data, opts);
  }

 private:
  // Set once in the constructor and shared with whoever else holds the router, which therefore
  // lives at least as long as this layer.
  std::shared_ptr<BackendRouter> r_;
};

}  // namespace

// Takes the pointer by value and moves it on, so a caller that moves its own in pays for no extra
// reference count.
std::shared_ptr<cmd::MiddlewareLayer> NewRouterLayer(std::shared_ptr<BackendRouter> router) {
  return std::make_shared<routerLayer>(std::move(router));
}

}  // namespace vorerero::middleware
