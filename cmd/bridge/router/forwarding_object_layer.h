// An ObjectLayer that passes every operation to another one unchanged; a
// wrapper derives from it and overrides what it adds to.
#pragma once

#include <memory>

#include "cmd/get_object_reader.h"
#include "cmd/object_layer.h"
#include "cmd/put_obj_reader.h"

namespace vorerero::bridge::router {

// Base for wrappers around an object layer: a derived class overrides the operations it changes
// and inherits forwarding for the others. An override usually does its own work and reaches the
// wrapped layer through inner(), while calls it leaves alone go there directly. Because forwarding
// never comes back through this object, operations that belong together, such as the multipart
// calls or the several ways to read and write an object, must be overridden as a group to behave
// alike. The wrapped layer is set at construction, shared with whoever else holds it, and must not
// be null.
class forwardingObjectLayer : public cmd::ObjectLayer {
 public:
  // REQUIRES: inner is not null.
  explicit forwardingObjectLayer(std::shared_ptr<cmd::ObjectLayer> inner) : inner_(std::move(inner)) {}

  // The override keyword on these declarations guards the forwarding: if a signature changes in
  // cmd::ObjectLayer, the build fails here instead of leaving a method that no longer forwards. A
  // new virtual method with a default body gives no such error and has to be added by hand, or
  // wrappers would run the default rather than the inner layer's version.
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID, const std::vector<cmd::CompletePart>& uploadedParts) override;
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // The source and destination may lie in different buckets, so a wrapper that decides by bucket
  // name has two names to consider here and in CopyObjectPart.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                     const std::string& destBucket, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                       const std::string& destBucket, const std::string& destObject,
                                       const std::string& uploadID, int64_t partID, int64_t startOffset, int64_t length,
                                       const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                       const cmd::ObjectOptions& destOpts) override;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
  Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;
  // Failures can show up in two places, the returned Error and codes, so an override has to keep
  // both consistent.
  Error DeleteMultipleObjects(const Context& ctx, const std::string& bucket,
                              const std::vector<cmd::ObjectIdentifier>& objects, cmd::DeleteCodes& codes) override;
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;
  Result<cmd::BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
  Result<std::shared_ptr<policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket) override;
  // One of two read paths. This one pushes an explicit offset and length into a writer, while
  // GetObjectNInfo takes an optional range and returns a reader; a wrapper that transforms content
  // has to handle both.
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                  int64_t length, io::Writer& writer, const std::string& etag, const cmd::ObjectOptions& opts) override;
  // Returns the object's description without its data. A wrapper that changes content in a way
  // that alters its size has to adjust the result here too, or it will disagree with what a read
  // delivers.
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  Error HeadBucket(const Context& ctx, const std::string& bucket) override;
  Result<radazi::HealResultItem> HealBucket(const Context& ctx, const std::string& bucket, bool dryRun,
                                            bool remove) override;
  Result<radazi::HealResultItem> HealFormat(const Context& ctx, bool dryRun) override;
  Result<radazi::HealResultItem> HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                            bool dryRun, bool remove, radazi::HealScanMode scanMode) override;
  Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                    const std::function<Error(const std::string& bucket, const std::string& object)>& fn) override;
  // These four take no context and return a bare bool, so an override has no way to report a
  // failure.
  bool IsCompressionSupported() override;
  bool IsEncryptionSupported() override;
  bool IsListenBucketSupported() override;
  bool IsNotificationSupported() override;
  // A wrapper that hides or renames buckets has to treat this and ListBucketsHeal alike, as
  // neither is derived from the other.
  Result<std::vector<cmd::BucketInfo>> ListBuckets(const Context& ctx) override;
  Result<std::vector<cmd::BucketInfo>> ListBucketsHeal(const Context& ctx) override;
  Result<cmd::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                       const std::string& prefix, const std::string& keyMarker,
                                                       const std::string& uploadIDMarker, const std::string& delimiter,
                                                       int64_t maxUploads) override;
  Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                             const cmd::ObjectOptions& opts) override;
  Result<cmd::ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const std::string& bucket,
                                                         const std::string& prefix, const std::string& marker,
                                                         const std::string& versionMarker, const std::string& delimiter,
                                                         int64_t maxKeys) override;
  Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                           const std::string& marker, const std::string& delimiter,
                                           int64_t maxKeys) override;
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                               const std::string& continuationToken, const std::string& delimiter,
                                               int64_t maxKeys, bool fetchOwner,
                                               const std::string& startAfter) override;
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  // The ID returned here comes back through PutObjectPart, CopyObjectPart, ListObjectParts,
  // CompleteMultipartUpload and AbortMultipartUpload, and appears as uploadIDMarker in
  // ListMultipartUploads. A wrapper that issues IDs of its own must translate them in all of
  // these.
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  Result<cmd::ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const cmd::QueryValues& query, cmd::PutObjReader& data,
                                           const cmd::ObjectOptions& opts) override;
  // data is borrowed by reference for the call; neither this class nor an override owns it, so it
  // must not be kept after returning unless the caller guarantees its lifetime.
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  Error ReloadFormat(const Context& ctx, bool dryRun) override;
  Error SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& policy) override;
  Error Shutdown(const Context& ctx) override;
  // The return type needs its cmd:: prefix, because inside this class the plain name StorageInfo
  // means the method. With no Result around it, an error has no channel of its own.
  cmd::StorageInfo StorageInfo(const Context& ctx) override;

 protected:
  // For overrides that need the wrapped layer. The reference is valid while this object lives, and
  // it is not const even though the method is, since constness does not pass through the pointer.
  cmd::ObjectLayer& inner() const { return *inner_; }

 private:
  // Set in the constructor and not reassigned by any method here, so forwarding reads it without a
  // lock. Sharing ownership keeps the inner layer alive at least as long as the wrapper.
  std::shared_ptr<cmd::ObjectLayer> inner_;
};

}  // namespace vorerero::bridge::router
