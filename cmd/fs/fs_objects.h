// FSObjects: an object store on a local directory tree, answering the
// ObjectLayer contract.
//
// Layout below the root: a bucket is a directory, an object a file (a "/"
// in its name gives subdirectories, a name ending in "/" is an empty
// directory); ".vorerero.sys" holds "format.json", "tmp/<instance id>",
// "multipart" (the unfinished uploads) and "buckets/<bucket>/<object>/
// fs.json" (each object's metadata).
//
// No bucket name, object name or upload id reaches a path outside the
// root: names are checked, upload ids must be UUIDs, part numbers lie in
// 1..10000, and every joined path is asserted to stay below its base.
//
// Thread safety: every operation may be called from any number of tasks
// at once; operations on one object are ordered by namespace locks, and
// other processes on the same root by file locks. The background work (the
// disk-usage crawl, listing walks, part appending) is stopped and joined
// by Shutdown and by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/fs/bg_append.h"
#include "cmd/fs/bucket_policies.h"
#include "cmd/fs/dynamic_timeout.h"
#include "cmd/fs/fs_meta.h"
#include "cmd/fs/fs_primitives.h"
#include "cmd/fs/io_pool.h"
#include "cmd/fs/ns_lock.h"
#include "cmd/fs/task_group.h"
#include "cmd/fs/tree_walk.h"
#include "cmd/object_layer.h"
#include "cmd/put_obj_reader.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {

struct FSOptions {
  // The IAM service's bucket policies; none: every policy call fails with
  // errIAMNotStarted.
  std::shared_ptr<BucketPolicies> policies;
  // The HTTP server's requests in flight, which the crawl yields to; none
  // when there is no server.
  std::function<int64_t()> requestCount;
  // The namespace-lock time-outs (the process-wide ones by default).
  dynamicTimeout* objectTimeout = &objectLockTimeout;
  dynamicTimeout* deleteTimeout = &deleteLockTimeout;
  dynamicTimeout* listingTimeout = &listingLockTimeout;
  std::chrono::nanoseconds walkParkTimeout = std::chrono::minutes(30);
  std::chrono::nanoseconds appendIdleTimeout = std::chrono::hours(24);
  std::chrono::nanoseconds crawlInterval = std::chrono::hours(12);
  std::chrono::nanoseconds crawlBusyPause = std::chrono::seconds(1);
  // The store's owner keeps every object's metadata (the object registry,
  // for a region's backend, whose writes name a registered instance): a
  // PUT makes only the data and its name durable (one fdatasync, one fsync
  // of its directory), and metadata that a crash left unreadable reads as
  // the default.
  bool ownerKeepsMetadata = false;
  // Overrides the mount-point test of the root (tests).
  std::optional<bool> diskMount;
};

class FSObjects final : public ObjectLayer {
 public:
  ~FSObjects() override;
  FSObjects(const FSObjects&) = delete;
  FSObjects& operator=(const FSObjects&) = delete;

  // Buckets.
  Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket, const std::string& location) override;
  Error HeadBucket(const Context& ctx, const std::string& bucket) override;
  Result<BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) override;
  Result<std::vector<BucketInfo>> ListBuckets(const Context& ctx) override;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) override;

  // Objects.
  Result<ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                               PutObjReader& data, const ObjectOptions& opts) override;
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                const std::string& destBucket, const std::string& destObject, const ObjectInfo& srcInfo,
                                const ObjectOptions& srcOpts, const ObjectOptions& destOpts) override;
  Result<ObjectInfo> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                  const ObjectOptions& opts) override;
  Result<std::unique_ptr<GetObjectReader>> GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                          const std::string& object, const HTTPRangeSpec* rs,
                                                          const Header& h, LockType lockType,
                                                          const ObjectOptions& opts) override;
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t startOffset,
                  int64_t length, io::Writer& writer, const std::string& etag, const ObjectOptions& opts) override;
  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                   const ObjectOptions& opts) override;

  // Multipart uploads.
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const ObjectOptions& opts) override;
  Result<ListMultipartsInfo> ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& keyMarker,
                                                  const std::string& uploadIDMarker, const std::string& delimiter,
                                                  int64_t maxUploads) override;
  Result<PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                 const std::string& uploadID, int64_t partID, PutObjReader& data,
                                 const ObjectOptions& opts) override;
  Result<PartInfo> CopyObjectPart(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                  const std::string& destBucket, const std::string& destObject,
                                  const std::string& uploadID, int64_t partID, int64_t startOffset, int64_t length,
                                  const ObjectInfo& srcInfo, const ObjectOptions& srcOpts,
                                  const ObjectOptions& destOpts) override;
  Result<ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts,
                                        const ObjectOptions& opts) override;
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                             const std::string& uploadID, const std::vector<CompletePart>& parts,
                                             const ObjectOptions& opts) override;
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                             const std::string& uploadID, const std::vector<CompletePart>& uploadedParts) override;

  // Listings.
  Result<ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                      const std::string& marker, const std::string& delimiter,
                                      int64_t maxKeys) override;
  Result<ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                          const std::string& continuationToken, const std::string& delimiter,
                                          int64_t maxKeys, bool fetchOwner, const std::string& startAfter) override;
  Result<ListObjectVersionsInfo> ListObjectVersions(const Context& ctx, const std::string& bucket,
                                                    const std::string& prefix, const std::string& marker,
                                                    const std::string& versionMarker, const std::string& delimiter,
                                                    int64_t maxKeys) override;

  // The store itself, and what it does not support.
  Error Shutdown(const Context& ctx) override;
  cmd::StorageInfo StorageInfo(const Context& ctx) override;
  Error ReloadFormat(const Context& ctx, bool dryRun) override;
  Result<radazi::HealResultItem> HealFormat(const Context& ctx, bool dryRun) override;
  Result<radazi::HealResultItem> HealObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                            bool dryRun, bool remove, radazi::HealScanMode scanMode) override;
  Result<radazi::HealResultItem> HealBucket(const Context& ctx, const std::string& bucket, bool dryRun,
                                            bool remove) override;
  Error HealObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                    const std::function<Error(const std::string&, const std::string&)>& fn) override;
  Result<std::vector<BucketInfo>> ListBucketsHeal(const Context& ctx) override;
  Error SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& policy) override;
  Result<std::shared_ptr<policy::Policy>> GetBucketPolicy(const Context& ctx, const std::string& bucket) override;
  Error DeleteBucketPolicy(const Context& ctx, const std::string& bucket) override;
  bool IsNotificationSupported() override { return true; }
  bool IsListenBucketSupported() override { return true; }
  bool IsEncryptionSupported() override { return true; }
  bool IsCompressionSupported() override { return true; }
  Result<ObjectInfo> PutChunkedObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const QueryValues& query, PutObjReader& data, const ObjectOptions& opts) override;
  Error DeleteMultipleObjects(const Context& ctx, const std::string& bucket,
                              const std::vector<ObjectIdentifier>& objects, DeleteCodes& codes) override;

  // The absolute root, and this instance's id (its temporary directory).
  const std::string& fsPath() const { return fsPath_; }
  const std::string& fsUUID() const { return fsUUID_; }
  // Bytes the crawl has counted.
  uint64_t totalUsed() const { return totalUsed_.load(); }
  // Background threads still running.
  size_t backgroundTasks() { return tasks_.size(); }
  size_t parkedWalks() { return listPool_.size(); }
  size_t appendWorkers() { return bgAppend_.size(); }

 private:
  friend Result<std::unique_ptr<FSObjects>> NewFSObjectLayerPell(const std::string&, Context, FSOptions);
  FSObjects(std::string fsPath, std::string fsUUID, std::shared_ptr<lock::RLockedFile> format, bool diskMount,
            Context done, FSOptions opts);

  // Paths. Each refuses a name that would leave its base.
  std::string metaTmpDir() const;
  std::string metaBucketsDir() const;
  std::string metaMultipartDir() const;
  Result<std::string> getBucketDir(const std::string& bucket) const;
  Result<FileInfo> statBucketDir(const Context& ctx, const std::string& bucket) const;
  Result<std::string> objectPath(const std::string& bucket, const std::string& object) const;
  Result<std::string> objectMetaPath(const std::string& bucket, const std::string& object) const;
  Result<std::string> uploadsDir(const std::string& bucket, const std::string& object) const;
  Result<std::string> uploadIDDir(const std::string& bucket, const std::string& object,
                                  const std::string& uploadID) const;

  // Objects.
  Result<ObjectInfo> putObject(const Context& ctx, const std::string& bucket, const std::string& object,
                               PutObjReader& data, const ObjectOptions& opts);
  bool parentDirIsObject(const Context& ctx, const std::string& bucket, const std::string& parent);
  Error createFsJSON(const Context& ctx, const std::string& object, const std::string& fsMetaPath);
  Result<ObjectInfo> getObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object);
  Result<ObjectInfo> getObjectInfoWithLock(const Context& ctx, const std::string& bucket, const std::string& object);
  Error getObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t offset,
                  int64_t length, io::Writer* writer, const std::string& etag);
  Result<std::string> getObjectETag(const Context& ctx, const std::string& bucket, const std::string& object,
                                    bool lock);
  bool isObjectDir(const std::string& bucket, const std::string& prefix);

  // Multipart.
  Result<std::string> newMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         const ObjectOptions& opts);
  Result<ListMultipartsInfo> listMultipartUploads(const Context& ctx, const std::string& bucket,
                                                  const std::string& prefix, const std::string& keyMarker,
                                                  const std::string& uploadIDMarker, const std::string& delimiter,
                                                  int64_t maxUploads);
  struct uploadIDsPage {
    std::vector<MultipartInfo> uploads;
    bool end = false;
  };
  Result<uploadIDsPage> listMultipartUploadIDs(const Context& ctx, const std::string& bucket, const std::string& object,
                                               const std::string& uploadIDMarker, int64_t count);
  Error removeUploadID(const Context& ctx, const std::string& bucket, const std::string& object,
                       const std::string& uploadID, lock::LockedFile& uploadsFile);
  Error deleteUploadsJSON(const Context& ctx, const std::string& bucket, const std::string& object);
  Result<ListPartsInfo> listObjectParts(const Context& ctx, const std::string& bucket, const std::string& object,
                                        const std::string& uploadID, int64_t partNumberMarker, int64_t maxParts);
  Error clearMultipartUploads(const Context& ctx, const std::string& bucket);

  // Listing.
  ListDirFunc listDirFactory(IsLeafFunc isLeaf);
  Result<ObjectInfo> listEntryInfo(const Context& ctx, const std::string& bucket, const std::string& entry);

  // Background work.
  void diskUsage();
  void waitForIdleServer();
  void stopBackground();

  std::atomic<uint64_t> totalUsed_{0};
  const std::string fsPath_;
  const std::string metaJSONFile_{fsMetaJSONFile};
  const std::string fsUUID_;
  std::shared_ptr<lock::RLockedFile> fsFormatRlk_;
  const bool diskMount_;
  const Context done_;
  const FSOptions opts_;
  const std::pair<Context, CancelFunc> stop_;  // ends the background work
  fsIOPool rwPool_;
  nsLockMap nsMutex_;
  taskGroup tasks_;
  treeWalkPool listPool_;
  backgroundAppend bgAppend_;
};

// Opens a store on root (made when missing). done ending stops the
// disk-usage crawl, which runs only when the root lies on no volume whose
// own figures can stand for the store's use.
Result<std::unique_ptr<FSObjects>> NewFSObjectLayerPell(const std::string& root, Context done, FSOptions opts = {});

// walk visits path (and, for a path ending in "/", everything below it,
// depth first, a directory before its entries) with fn; the first error of
// fn ends it. Links to directories are not followed.
Error walk(const Context& ctx, const std::string& path, const std::string& root,
           const std::function<Error(const Context&, const std::string&)>& fn);

}  // namespace vorerero::cmd::fs
