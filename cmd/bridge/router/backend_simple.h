// simpleBackendRouter: the router of a virtual region with one upstream
// region. Every object lives whole in the virtual bucket's upstream bucket
// on that region's backend; writes record where they landed in the segment
// instance the middlewares hand down, reads follow its first shard.
//
// Thread safety: one task uses a router; the client it holds is shared.
#pragma once

#include <memory>
#include <string>

#include "cmd/bridge/router/backend.h"
#include "cmd/bridge/router/backend_base.h"

namespace vorerero::bridge::router {

// Keeps no state between calls beyond upstream_. Any order among calls comes from what the caller
// carries: a segment instance filled by a write before it is read or deleted, and an upload ID
// from NewMultipartUpload before parts are sent, listed, completed or aborted.
class simpleBackendRouter final : public BackendRouter {
 public:
  // The client must not be null, since methods use it without a check. A null simpleRegion is
  // tolerated: calls that resolve a bucket or the upstream region then fail with
  // ErrVirtualRegionMissing.
  explicit simpleBackendRouter(upstreamInfo upstream) : upstream_(std::move(upstream)) {}

  // The parts go to the client as given, and an empty list is accepted.
  Error AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                             const std::string& uploadID, const std::vector<cmd::CompletePart>& parts) override;
  // Records one shard whose size is the sum of the parts' stored sizes
  // (UpstreamSize; Size where that is not given).
  Result<cmd::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb,
                                                  const std::string& object, const std::string& uploadID,
                                                  const std::vector<cmd::CompletePart>& parts,
                                                  const cmd::ObjectOptions& opts) override;
  // Records no shard.
  Result<cmd::ObjectInfo> CopyObject(const Context& ctx, const conf::VirtualBucket& srcVB, const std::string& srcObject,
                                     const conf::VirtualBucket& destVB, const std::string& destObject,
                                     const cmd::ObjectInfo& srcInfo, const cmd::ObjectOptions& srcOpts,
                                     const cmd::ObjectOptions& destOpts) override;
  // Records no shard and counts no metrics. The copied part enters the object's recorded size only
  // if the caller lists it, with its size, when completing the upload.
  Result<cmd::PartInfo> CopyObjectPart(const Context& ctx, const conf::VirtualBucket& srcVB,
                                       const std::string& srcObject, const conf::VirtualBucket& destVB,
                                       const std::string& destObject, const std::string& uploadID, int64_t partID,
                                       int64_t startOffset, int64_t length, const cmd::ObjectInfo& srcInfo,
                                       const cmd::ObjectOptions& srcOpts, const cmd::ObjectOptions& destOpts) override;
  // Whether a bucket that still holds objects may go is left to the client; no check is made here.
  Error DeleteBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  // Answers NotImplemented. Objects are deleted one at a time through DeleteObject, each with its
  // own segment instance in opts.
  Error DeleteMultipleObjects(const Context& ctx, const conf::VirtualBucket& vb,
                              const std::vector<cmd::ObjectIdentifier>& objects, cmd::DeleteCodes& codes) override;
  // Deletes the active instance's first shard.
  Result<cmd::ObjectInfo> DeleteObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                       const cmd::ObjectOptions& opts) override;
  // Answers NotImplemented, even when opts carries an instance with a shard.
  Result<cmd::ObjectInfo> GetObjectInfo(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                        const cmd::ObjectOptions& opts) override;
  // Reads the active instance's first shard; the bucket and object name do
  // not address the backend.
  Result<std::unique_ptr<cmd::GetObjectReader>> GetObjectNInfo(const Context& ctx, const conf::VirtualBucket& vb,
                                                               const std::string& object, const cmd::HTTPRangeSpec* rs,
                                                               const cmd::Header& h, cmd::LockType lockType,
                                                               const cmd::ObjectOptions& opts) override;
  // Answers NotImplemented although uploads themselves work, so a caller has to keep the IDs it
  // got from NewMultipartUpload.
  Result<cmd::ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& vb,
                                                       const std::string& prefix, const std::string& keyMarker,
                                                       const std::string& uploadIDMarker, const std::string& delimiter,
                                                       int64_t maxUploads) override;
  // Useful between the first PutObjectPart and the completion or abort, while the backend still
  // knows the upload.
  Result<cmd::ListPartsInfo> ListObjectParts(const Context& ctx, const conf::VirtualBucket& vb,
                                             const std::string& object, const std::string& uploadID,
                                             int64_t partNumberMarker, int64_t maxParts,
                                             const cmd::ObjectOptions& opts) override;
  // Answers NotImplemented instead of an empty page, so a caller cannot mistake it for a bucket
  // without versions.
  Result<cmd::ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const conf::VirtualBucket& vb,
                                                         const std::string& prefix, const std::string& marker,
                                                         const std::string& versionMarker, const std::string& delimiter,
                                                         int64_t maxKeys) override;
  // maxKeys must not be negative. A prefix rolled up by the delimiter takes up one of the maxKeys
  // places, just as an object does.
  Result<cmd::ListObjectsInfo> ListObjects(const Context& ctx, const conf::VirtualBucket& vb, const std::string& prefix,
                                           const std::string& marker, const std::string& delimiter,
                                           int64_t maxKeys) override;
  // Has the same rule for maxKeys as ListObjects, and checks it before anything else.
  Result<cmd::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const conf::VirtualBucket& vb,
                                               const std::string& prefix, const std::string& continuationToken,
                                               const std::string& delimiter, int64_t maxKeys, bool fetchOwner,
                                               const std::string& startAfter) override;
  // Has to come before the first write to a virtual bucket, since no write method of this class
  // creates the upstream bucket.
  Error MakeBucket(const Context& ctx, const conf::VirtualBucket& vb) override;
  // The ID is the backend's own. Later calls must pair it with the same virtual bucket and object
  // name, because both are sent along with it.
  Result<std::string> NewMultipartUpload(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                         const cmd::ObjectOptions& opts) override;
  // opts.ActiveSegment must be set and have its ID. On success it gains one shard; on failure it
  // is unchanged.
  Result<cmd::ObjectInfo> PutObject(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                    cmd::PutObjReader& data, const cmd::ObjectOptions& opts) override;
  // The caller collects the returned ETag with the part number and size into a CompletePart, which
  // CompleteMultipartUpload needs.
  Result<cmd::PartInfo> PutObjectPart(const Context& ctx, const conf::VirtualBucket& vb, const std::string& object,
                                      const std::string& uploadID, int64_t partID, cmd::PutObjReader& data,
                                      const cmd::ObjectOptions& opts) override;
  // Holds at most one entry.
  std::vector<std::string> Regions() override;
  // Holds exactly one entry, whether or not a region is set.
  std::vector<std::string> UpstreamBackends() override;

  // Outside the interface.
  Error Shutdown(const Context& ctx);
  // Has no error in its return type, unlike the calls around it, so a failure cannot be told apart
  // here.
  cmd::StorageInfo StorageInfo(const Context& ctx);
  // The virtual region's name, whatever the bucket.
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket);
  // Answers NotImplemented and writes nothing to writer; reading goes through GetObjectNInfo.
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                  int64_t length, io::Writer& writer, const std::string& etag, const cmd::ObjectOptions& opts);

  // The reference points into the router and must not be kept longer than the router.
  const upstreamInfo& upstream() const { return upstream_; }

 private:
  // Used by calls that have no shard to go by. GetObjectNInfo and DeleteObject do without it.
  Result<std::string> bucketName(const conf::VirtualBucket& vb) const;
  // Must have succeeded before recordShard is called, which relies on the region being there.
  Result<conf::UpstreamRegion> upstreamRegion() const;
  // The amount is added to the counter and its unit depends on it: bytes, 1 for an object, or
  // seconds.
  void count(std::string_view counter, const std::string& region, double amount) const;
  // The object's bytes now lie whole at bucket/key on ur.
  void recordShard(objectregistry::SegmentInstance& instance, const conf::UpstreamRegion& ur, const std::string& bucket,
                   const std::string& key, int64_t size) const;

  // Set by the constructor and changed by no method, so the client, region and labels stay the
  // same for the router's whole life.
  upstreamInfo upstream_;
};

// The router of a singleton region: its backend's client for its only
// upstream region.
Result<std::shared_ptr<simpleBackendRouter>> newSimpleBackendRouter(const Context& ctx, backendClients& clients,
                                                                    const conf::VirtualRegion& region);

}  // namespace vorerero::bridge::router
