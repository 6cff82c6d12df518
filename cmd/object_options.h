// The options of one object operation, the copy-source precondition test,
// the rollback list of one write and the namespace lock of a read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/object_info.h"
#include "pkg/base/error.h"
#include "pkg/objectregistry/args.h"
#include "pkg/objectregistry/records.h"
#include "s3client/pkg/encrypt/server_side.h"

namespace vorerero::cmd {

// True when the operation must stop because a copy-source precondition
// failed. Called with the object information (whose ETag is the one the
// client sees) and, for an encrypted object, the ETag as stored; for any
// other object the second argument is empty.
using CheckCopyPreconditionFn = std::function<bool(const ObjectInfo& oi, const std::string& encETag)>;

// Undoes one completed step of a write.
using RollbackFn = std::function<Error()>;

// The undo steps of one write, run in the order they were added.
// Thread safety: Add may be called from several tasks of one write. A
// RollbackFn must not call Add on the list that runs it.
class Rollbacker {
 public:
  // Appends fn.
  void Add(RollbackFn fn);
  // Runs every step in the order added (first added first), ignores their
  // results and empties the list. Always succeeds; the list may collect
  // again afterwards.
  Error Rollback();

 private:
  std::mutex mu_;  // guards fns_ and serialises Rollback
  std::vector<RollbackFn> fns_;
};

struct ObjectOptions {
  // The server-side encryption the client asked for, or none.
  std::shared_ptr<const s3client::encrypt::ServerSide> ServerSideEncryption;
  // Metadata to store with a new object or upload.
  Metadata UserDefined;
  // Copy-source precondition test, or none.
  CheckCopyPreconditionFn CheckCopyPrecondFn;
  // The version to act on; empty for the latest.
  std::string VersionID;
  // The registry's record of the object, handed down by the registry middleware.
  std::shared_ptr<objectregistry::ObjectInfo> RegistryObjectInfo;
  // The stored copy to read from or write to, handed down to the routers.
  std::shared_ptr<objectregistry::SegmentInstance> ActiveSegment;
  // The read must neither be served from nor fill the read cache.
  bool NoReadCache = false;
  // Extended attributes for the object being written.
  std::shared_ptr<objectregistry::ObjectExtAttrs> NewObjectAttrs;
  // Data size handed to the erasure coder for an erasure-coded region.
  int64_t CoderDataSize = 0;
  // The undo steps of this write, shared by every layer that takes part.
  std::shared_ptr<Rollbacker> Rollbacks;
  // What the key must hold for a PutObject, CompleteMultipartUpload,
  // CopyObject (the destination) or DeleteObject (the version it names, or
  // the latest) to go ahead; the registry checks it when it records the
  // change.
  objectregistry::WriteCondition Condition;
  // Steps that must wait until the registry has recorded this write (the
  // removal of what it made obsolete); the registry layer runs them, with
  // Rollback, only once its commit succeeded. Absent: a layer does them at once.
  std::shared_ptr<Rollbacker> AfterCommit;
};

// The condition that the key (or the version) still is o as the registry
// layer read or listed it: its ETag and modification time.
inline objectregistry::WriteCondition stillHolds(const ObjectInfo& o) {
  return {.etag = o.ETag,
          .modTime = std::chrono::duration_cast<std::chrono::nanoseconds>(o.ModTime.time_since_epoch()).count()};
}

// The namespace lock GetObjectNInfo holds for the life of its reader.
enum LockType : int64_t {
  noLock = 0,
  readLock = 1,
  writeLock = 2,
};

}  // namespace vorerero::cmd
