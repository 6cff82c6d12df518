// PgRegistry: the catalogue of every virtual object in PostgreSQL: object
// versions, the segments that hold their bytes, the stored instances of
// each segment and their shards, and open multipart uploads. It keeps no
// state of its own: concurrency control is the database's (row locks and
// unique indexes), so one value serves every request and task.
//
// Not-found conditions are the values of errors.h; other database errors
// are passed up unchanged.
//
// Thread safety: any number of threads may use one PgRegistry.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/objectregistry/args.h"
#include "pkg/objectregistry/listing.h"
#include "pkg/objectregistry/records.h"
#include "pkg/pdb/db.h"
#include "pkg/task/runner.h"

namespace vorerero::objectregistry {

class RegisterVirtualObjectTransaction;
class RegisterMultipartUploadTransaction;
class RegisterObjectPartTransaction;

// A place in the order of created_at and id.
struct InstanceCursor {
  TimePoint CreatedAt{};
  std::string ID;
};

// A record that an operation returns whether or not it failed: what it
// loaded before the failure (possibly empty), and the failure.
template <class T>
struct Outcome {
  T Value;
  Error Err;
};

class PgRegistry {
 public:
  PgRegistry(pdb::DB db, std::shared_ptr<task::Runner> runner) : db_(std::move(db)), runner_(std::move(runner)) {}

  const pdb::DB& DB() const { return db_; }
  task::Runner& Runner() const { return *runner_; }
  // Closes the database handle's pools.
  Error Close() const;

  // Whether the background work can take one more new object: past the
  // runner's backlog bound ErrTaskBacklogFull, to be answered before any of
  // the object's data is stored. RegisterVirtualObject asks it itself; a
  // write that stores its data before it registers (a multipart completion)
  // asks first.
  Error AdmitWrite(const Context& ctx) const;
  // Registration (register_object.h). Nothing is written until Commit.
  Result<RegisterVirtualObjectTransaction> RegisterVirtualObject(const Context& ctx, const ObjectArgs& args) const;

  // The key's newest row, whatever its flags (it may be a delete marker),
  // with its full segment tree; ErrObjectNotFound when the key has none.
  Result<ObjectInfo> GetVirtualObject(const Context& ctx, const conf::VirtualBucket& bucket,
                                      const std::string& key) const;
  // The row of one version ("null" is the null version) with its full
  // segment tree; ErrObjectVersionNotFound when there is none.
  Result<ObjectInfo> GetVirtualObjectVersion(const Context& ctx, const conf::VirtualBucket& bucket,
                                             const std::string& key, const std::string& versionID) const;
  // A delete marker (DeleteNullMarker, DeleteVersionedMarker: the marker
  // committed) or the removal of the key's only row (DeletePermanent: a
  // record with the bucket id and key; an absent key is no error). A
  // condition is checked against the latest version under the deletion's
  // lock; one that does not hold changes nothing.
  Outcome<ObjectInfo> DeleteVirtualObject(const Context& ctx, const conf::VirtualBucket& bucket, const std::string& key,
                                          DeleteMethod method, const WriteCondition& condition = {}) const;
  // Removes one version and, when it was the latest, makes the newest
  // remaining one latest. The removed row as loaded; ErrObjectNotFound
  // when there is none. A condition is checked against that version (a
  // delete marker included) under the deletion's lock.
  Outcome<ObjectInfo> DeleteVirtualObjectVersion(const Context& ctx, const conf::VirtualBucket& bucket,
                                                 const std::string& key, const std::string& versionID,
                                                 const WriteCondition& condition = {}) const;

  // Listings (listing.h): one statement each, no locks. A maximum of zero
  // or less gives an empty result without a statement.
  Result<ListObjectsResult> ListBucketObjects(const Context& ctx, const conf::VirtualBucket& bucket,
                                              const std::string& prefix, const std::string& marker,
                                              const std::string& delimiter, int maxKeys) const;
  Result<ListObjectVersionsResult> ListBucketObjectVersions(const Context& ctx, const conf::VirtualBucket& bucket,
                                                            const std::string& prefix, const std::string& keyMarker,
                                                            const std::string& versionIDMarker,
                                                            const std::string& delimiter, int maxKeys) const;
  Result<ListMultipartUploadsResult> ListMultipartUploads(const Context& ctx, const conf::VirtualBucket& bucket,
                                                          const std::string& prefix, const std::string& keyMarker,
                                                          const std::string& uploadIDMarker,
                                                          const std::string& delimiter, int maxUploads) const;
  // Uploads initiated before cutoff, oldest first; Uploads and IsTruncated.
  Result<ListMultipartUploadsResult> ListMultipartUploadsInitiatedBefore(const Context& ctx, const UUID& bucketID,
                                                                         TimePoint cutoff, int limit) const;

  // Multipart uploads (multipart.h).
  Result<RegisterMultipartUploadTransaction> RegisterMultipartUpload(const Context& ctx, const ObjectArgs& args) const;
  // The upload with its parts by ascending part number.
  Result<MultipartUploadInfo> GetVirtualMultipartUploadInfo(const Context& ctx, const conf::VirtualBucket& bucket,
                                                            const std::string& key, const std::string& uploadID) const;
  Result<RegisterObjectPartTransaction> RegisterObjectPart(const Context& ctx, const ObjectPartArgs& args) const;
  // Registers the upload's object version (its id is the upload id) with
  // the given parts and removes the upload, in one transaction. REQUIRES: every number in
  // parts is a registered part of the upload. A condition that does not
  // hold leaves the upload as it was (ErrPreconditionFailed, or
  // ErrObjectNotFound for an ETag asked of a key without an object).
  Result<ObjectInfo> CompleteMultipartUpload(const Context& ctx, const conf::VirtualBucket& bucket,
                                             const std::string& key, const std::string& uploadID, int64_t size,
                                             const std::string& etag, const std::vector<int>& parts,
                                             const SegmentInstance& instance, const std::string& checksum = "",
                                             const WriteCondition& condition = {}) const;
  // Removes the upload and its parts; the upload as loaded, so the caller
  // can abort it below.
  Outcome<MultipartUploadInfo> AbortMultipartUpload(const Context& ctx, const conf::VirtualBucket& bucket,
                                                    const std::string& key, const std::string& uploadID) const;

  // Segments and instances.
  // With its instances and their shards; ErrSegmentNotFound.
  Result<Segment> SegmentByID(const Context& ctx, const std::string& id) const;
  // Removes the segment's row; ErrNoRows when there is none,
  // ErrSegmentHasInstances while an instance still names it.
  Error DeleteSegment(const Context& ctx, const Segment& segment) const;
  // With its segment, shards and region; ErrSegmentInstanceNotFound.
  Result<SegmentInstance> SegmentInstanceByID(const Context& ctx, const std::string& id) const;
  // Marks the instance for deletion unless it is the last live copy of its
  // segment (ErrSegmentsOnlyInstance). The instance as loaded.
  Outcome<SegmentInstance> SegmentInstanceForDeletion(const Context& ctx, const std::string& id) const;
  // Inserts the instance and its shards; ErrSegmentInstanceExists when the
  // segment already has an instance in the instance's region (a copy that
  // a crash cut off after recording it, run again), ErrSegmentNotFound when
  // the segment is gone.
  Error SaveSegmentInstance(const Context& ctx, const SegmentInstance& instance) const;
  // Deletes the shards listed in instance, then the instance's row
  // (ErrSegmentInstanceNotFound when there is none). REQUIRES: instance
  // loaded with its shards.
  Error DeleteSegmentInstance(const Context& ctx, const SegmentInstance& instance) const;
  Result<bool> SegmentInstancesUsingBucket(const Context& ctx, const conf::VirtualBucket& bucket) const;
  Result<bool> SegmentInstancesUsingBucketAndRegion(const Context& ctx, const conf::VirtualBucket& bucket,
                                                    const std::string& regionID) const;
  // Every version linked to the instance's segment expires at t.
  Error SetObjectExpiryBySegmentInstance(const Context& ctx, const std::string& instanceID, TimePoint t) const;
  Error SetSegmentInstanceRegion(const Context& ctx, const std::string& instanceID, const UUID& regionID) const;
  // The region's instances created before cutoff, oldest first (by
  // created_at, then id), after the cursor when there is one, at most
  // limit, without their relations. A caller pages past instances it could
  // not delete by passing the last one seen.
  Result<std::vector<SegmentInstance>> GetExpiredSegmentInstances(const Context& ctx, const UUID& regionID,
                                                                  TimePoint cutoff, const InstanceCursor* after,
                                                                  int limit) const;

  // Inside the caller's transaction tx: condemns the segment (tombstone and
  // a "Delete Segment" task on tx) unless a version other than those in
  // excluded still links to it. Locks the segment's row first.
  Error ScheduleSegmentForDeletion(pdb::Tx& tx, const std::string& segmentID,
                                   const std::vector<const ObjectInfo*>& excluded) const;

 private:
  pdb::DB db_;
  std::shared_ptr<task::Runner> runner_;
};

// Builds the registry and schedules its first prune run 70 s from now.
Result<std::shared_ptr<PgRegistry>> NewRegistryWithRunner(const Context& ctx, pdb::DB db,
                                                          std::shared_ptr<task::Runner> runner);

// The process's registry; empty until start-up has opened it.
extern std::atomic<std::shared_ptr<PgRegistry>> DefaultRegistry;

}  // namespace vorerero::objectregistry
