// MiddlewareLayer: the object operations addressed by virtual bucket. The
// registry, encryption and read-cache layers stand in front; the chain ends
// in the segment lookup or a backend router, which calls ObjectLayer.
//
// Apart from the bucket, each operation takes and returns what the
// ObjectLayer operation of the same name does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/object_layer.h"
#include "pkg/conf/virtual_bucket.h"

namespace vorerero::cmd {

// A call enters at the front layer and moves back through the chain, and its Result or Error
// returns along the same path, so a layer can act both before and after the one behind it.
// Contexts, buckets, names and options go by const reference: a layer that needs other values
// builds its own copy and passes that on. A new operation added here as pure virtual must also get
// a forwarding override in MiddlewareLayerBase, or the layers built on it become abstract.
class MiddlewareLayer {
 public:
  // Lets a layer be destroyed correctly through a pointer to this interface.
  virtual ~MiddlewareLayer() = default;

  virtual Error AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                     const std::string& uploadID, const std::vector<CompletePart>& uploadedParts) = 0;
  // Last step of a multipart upload: NewMultipartUpload gives the upload id, PutObjectPart or
  // CopyObjectPart fills it, and this call turns the listed parts into one object. A layer that
  // has to see finished objects must handle it as well as PutObject and CopyObject.
  virtual Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                     const std::string& object, const std::string& uploadID,
                                                     const std::vector<CompletePart>& parts,
                                                     const ObjectOptions& opts) = 0;
  // Source and destination are separate virtual buckets and may differ, so a layer that decides by
  // bucket has two to look at. srcInfo comes from the caller and has to be obtained before this
  // call.
  virtual Result<ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB,
                                        const std::string& srcObject, const conf::VirtualBucket& destVB,
                                        const std::string& destObject, const ObjectInfo& srcInfo,
                                        const ObjectOptions& srcOpts, const ObjectOptions& destOpts) = 0;
  // Fills one part of the upload from a range of the source object: startOffset 5 with length 6
  // covers bytes 5 to 10. The upload belongs to destVB and destObject, not to the source.
  virtual Result<PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                          const std::string& srcObject, const conf::VirtualBucket& destVB,
                                          const std::string& destObject, const std::string& uploadID, int64_t partID,
                                          int64_t startOffset, int64_t length, const ObjectInfo& srcInfo,
                                          const ObjectOptions& srcOpts, const ObjectOptions& destOpts) = 0;
  virtual Error DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) = 0;
  // codes is the caller's own map: what the last layer writes, the caller sees.
  virtual Error DeleteMultipleObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                      const std::vector<ObjectIdentifier>& objects, DeleteCodes& codes) = 0;
  // Reports through one ObjectInfo or one error, whereas DeleteMultipleObjects also has a code for
  // each name.
  virtual Result<ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                          const ObjectOptions& opts) = 0;
  // Describes the object without handing out its data. A layer that changes what a read reports,
  // such as the size, has to change this and GetObjectNInfo in step, or the two disagree about the
  // same object.
  virtual Result<ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                           const ObjectOptions& opts) = 0;
  // rs is a pointer and its type allows null, so a layer must test it before reading through it.
  // On success the caller owns the reader through the unique_ptr; a layer that wraps the reader
  // must keep the inner one alive for as long as its own.
  virtual Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                                  const std::string& object, const HTTPRangeSpec* rs,
                                                                  const Header& h, LockType lockType,
                                                                  const ObjectOptions& opts) = 0;
  // Pages by two markers, because in S3 one key can have several uploads in progress and the key
  // alone would not say where the last page stopped.
  virtual Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& vb,
                                                          const std::string& prefix, const std::string& keyMarker,
                                                          const std::string& uploadIDMarker,
                                                          const std::string& delimiter, int64_t maxUploads) = 0;
  // The marker is a part number: by the S3 convention, marker 3 with maxParts 2 asks for at most
  // two parts numbered above 3.
  virtual Result<ListPartsInfo> ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                                const std::string& object, const std::string& uploadID,
                                                int64_t partNumberMarker, int64_t maxParts,
                                                const ObjectOptions& opts) = 0;
  virtual Result<ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const conf::VirtualBucket& vb,
                                                            const std::string& prefix, const std::string& marker,
                                                            const std::string& versionMarker,
                                                            const std::string& delimiter, int64_t maxKeys) = 0;
  virtual Result<ListObjectsInfo> ListObjects(const Context& ctx, const conf::VirtualBucket& vb,
                                              const std::string& prefix, const std::string& marker,
                                              const std::string& delimiter, int64_t maxKeys) = 0;
  // Continues from the token of the previous page, while startAfter is a key name for where a
  // listing begins. A layer that changes listings has to treat ListObjects and ListObjectVersions
  // as well, since each is a separate operation.
  virtual Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& prefix, const std::string& continuationToken,
                                                  const std::string& delimiter, int64_t maxKeys, bool fetchOwner,
                                                  const std::string& startAfter) = 0;
  // No location: the virtual bucket carries its region.
  virtual Error MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) = 0;
  // The returned string is the upload id that the later part, complete and abort calls take. A
  // layer that settles something for the whole upload has to do it here, before the first part
  // arrives.
  virtual Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                 const std::string& object, const ObjectOptions& opts) = 0;
  // data is not const, because reading advances it: what one layer reads is gone for the layers
  // behind. A layer that transforms the content therefore passes on a reader of its own.
  virtual Result<ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                       PutObjReader& data, const ObjectOptions& opts) = 0;
  // S3 clients may send the parts of one upload in parallel and in any order, so a layer cannot
  // count on seeing part 1 before part 2.
  virtual Result<PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                         const std::string& uploadID, int64_t partID, PutObjReader& data,
                                         const ObjectOptions& opts) = 0;
};

// The piece every layer builds on: forwards every operation to the next
// layer unchanged (same arguments, same results; no logging, no mapping), so
// that a layer overrides only what it changes.
// REQUIRES: next is not null. next is fixed at construction.
class MiddlewareLayerBase : public MiddlewareLayer {
 public:
  // Taken by value and moved in, so the layer shares ownership of the rest of the chain. Since
  // next must already exist, a chain is built from the back: the last layer first, then the one in
  // front of it.
  explicit MiddlewareLayerBase(std::shared_ptr<MiddlewareLayer> next) : next_(std::move(next)) {}

  // The layer behind this one.
  const std::shared_ptr<MiddlewareLayer>& Next() const { return next_; }

  // Overriding one of these operations leaves the related ones alone: a layer that replaces only
  // PutObject still lets CopyObject, PutObjectPart and CopyObjectPart through unseen.
  Error AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                             const std::string& uploadID, const std::vector<CompletePart>& uploadedParts) override;
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                             const std::string& object, const std::string& uploadID,
                                             const std::vector<CompletePart>& parts,
                                             const ObjectOptions& opts) override;
  Result<ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
                                const conf::VirtualBucket& destVB, const std::string& destObject,
                                const ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                const ObjectOptions& destOpts) override;
  Result<PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
                                  const conf::VirtualBucket& destVB, const std::string& destObject,
                                  const std::string& uploadID, int64_t partID, int64_t startOffset, int64_t length,
                                  const ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                  const ObjectOptions& destOpts) override;
  Error DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  // The same map object goes on, so a code set by a layer in front can be read behind it. If codes
  // already holds a denial for one name, the last layer can find it there and leave that object
  // out.
  Error DeleteMultipleObjects(const Context& ctx, const conf::VirtualBucket& vb,
                              const std::vector<ObjectIdentifier>& objects, DeleteCodes& codes) override;
  Result<ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                  const ObjectOptions& opts) override;
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                   const ObjectOptions& opts) override;
  Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                          const std::string& object, const HTTPRangeSpec* rs,
                                                          const Header& h, LockType lockType,
                                                          const ObjectOptions& opts) override;
  Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& prefix, const std::string& keyMarker,
                                                  const std::string& uploadIDMarker, const std::string& delimiter,
                                                  int64_t maxUploads) override;
  Result<ListPartsInfo> ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                        const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                        const ObjectOptions& opts) override;
  Result<ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const conf::VirtualBucket& vb,
                                                    const std::string& prefix, const std::string& marker,
                                                    const std::string& versionMarker, const std::string& delimiter,
                                                    int64_t maxKeys) override;
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix,
                                      const std::string& marker, const std::string& delimiter,
                                      int64_t maxKeys) override;
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix,
                                          const std::string& continuationToken, const std::string& delimiter,
                                          int64_t maxKeys, bool fetchOwner, const std::string& startAfter) override;
  Error MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                         const ObjectOptions& opts) override;
  Result<ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                               PutObjReader& data, const ObjectOptions& opts) override;
  Result<PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                 const std::string& uploadID, int64_t partID, PutObjReader& data,
                                 const ObjectOptions& opts) override;

 private:
  // Private, so derived layers reach it through Next(). The shared pointer keeps the layers behind
  // alive even when whoever built the chain drops its own pointer to them.
  std::shared_ptr<MiddlewareLayer> next_;
};

}  // namespace vorerero::cmd
