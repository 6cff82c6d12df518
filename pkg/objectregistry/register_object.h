// RegisterVirtualObjectTransaction: the entry of every new object version
// (a PUT, a copy, a completed multipart upload, a delete marker). The
// caller obtains it from RegisterVirtualObject, fills in size, ETag and the
// stored instance while the data is written below, then commits:
//
//   VORERERO_TRY(auto tx, registry.RegisterVirtualObject(ctx, args));
//   tx.SetVersioned(bucket.Versioning == "Enabled");
//   ... write the bytes, recording them in an instance ...
//   tx.SetSize(n); tx.SetETag(etag); tx.SetNewSegmentInstance(instance);
//   VORERERO_RETURN_IF_ERROR(tx.Commit());
//
// Commit makes the version the key's latest in one retried transaction:
// it demotes the previous latest, replaces the null version of an
// unversioned write (condemning the segments nothing else links to),
// records the segment, instance, shards and link, and schedules the task
// that processes the new object (or, where that task would only schedule
// the copy to the bucket's region, the copy itself), all or nothing.
//
// Thread safety: one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/objectregistry/records.h"
#include "pkg/objectregistry/registry.h"

namespace vorerero::objectregistry {

class RegisterVirtualObjectTransaction {
 public:
  RegisterVirtualObjectTransaction(Context ctx, PgRegistry reg, ObjectInfo object, bool versioned, bool isCopyAction)
      : ctx(std::move(ctx)),
        reg(std::move(reg)),
        object(std::move(object)),
        versioned(versioned),
        isCopyAction(isCopyAction) {}

  const UUID& BucketID() const { return object.VirtualBucketID; }
  const std::string& ObjectName() const { return object.Key; }
  const objectregistry::Metadata& Metadata() const { return object.Metadata; }
  // The pending version; after Commit with its ModTime, VersionID and Latest.
  const ObjectInfo& GetVirtualObjectInfo() const { return object; }
  void SetSize(int64_t size) { object.Size = size; }
  void SetETag(std::string etag) { object.ETag = std::move(etag); }
  void SetChecksum(std::string checksum) { object.Checksum = std::move(checksum); }
  void SetExpiry(std::optional<TimePoint> expiry) { object.Expiry = expiry; }
  void SetNewSegmentInstance(const SegmentInstance& instance) { newSegmentInstance = instance; }
  // The version reuses this segment: no segment, instance or shard is made.
  void SetExistingSegmentID(std::string id) { existingSegmentID = std::move(id); }
  // The attributes are present (an empty record) whatever the argument.
  void SetExtendedAttributes(const std::optional<ObjectExtAttrs>&) { object.ExtendedAttrs = ObjectExtAttrs{}; }
  void SetVersioned(bool v) { versioned = v; }
  // The bucket's caching flag, which decides whether the copy to the
  // bucket's region keeps the cached instance as a read-cache entry.
  void SetBucketCaching(bool caching) { bucketCaching = caching; }
  // Commit fails with ErrPreconditionFailed (ErrObjectNotFound for an ETag
  // asked of a key without an object) unless the key's latest version, read
  // under the transaction's lock, meets it.
  void SetCondition(WriteCondition c) { condition = std::move(c); }
  // The version completes the multipart upload of its key whose id is the
  // version's id: the upload goes in the same transaction, so a completion
  // that is recorded leaves no upload naming the parts it consumed.
  void SetCompletesUpload() { completesUpload = true; }

  // Once; the whole body reruns, with a fresh time and version id, when a
  // concurrent registration of the key wins or the server asks for it.
  Error Commit();

 private:
  Error commitBody(pdb::Tx& tx);
  Error scheduleUploadProcessing(pdb::Tx& tx);
  Error insertVersion(pdb::Tx& tx);

  Context ctx;
  PgRegistry reg;
  ObjectInfo object;
  bool versioned = false;
  bool isCopyAction = false;
  bool bucketCaching = false;
  bool completesUpload = false;
  SegmentInstance newSegmentInstance;
  std::string existingSegmentID;
  WriteCondition condition;
};

}  // namespace vorerero::objectregistry
