// Object writes, copies and deletes.
#include "cmd/bucket_metadata.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"
#include "pkg/base/sync.h"
#include "pkg/mimedb/mimedb.h"

namespace vorerero::cmd::fs {

namespace {

constexpr int64_t kCopyBufferSize = 1 << 20;

// The staging buffer: the declared size when that is below 1 MiB, else 1 MiB.
std::vector<char> copyBuffer(int64_t size) {
  // A size of 0 or -1 also gets the full 1 MiB, so the buffer is never empty.
  return std::vector<char>(static_cast<size_t>(size >= 1 && size < kCopyBufferSize ? size : kCopyBufferSize));
}

Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

}  // namespace

// Walks up the path and stops at the first part that is a regular file. For the parent a/b it
// tests a/b, then a, and ends when nothing but "." or "/" is left. A file cannot hold entries, so
// such a name cannot be stored.
bool FSObjects::parentDirIsObject(const Context& ctx, const std::string& bucket, const std::string& parent) {
  std::string p = parent;
  for (;;) {
    if (p.empty() || p == "." || p == "/") return false;
    auto path = objectPath(bucket, p);
    if (path && fsIsFile(ctx, *path)) return true;
    p = slashDir(p);
  }
}

Result<ObjectInfo> FSObjects::PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                        PutObjReader& data, const ObjectOptions& opts) {
  if (Error err = checkPutObjectArgs(ctx, bucket, object, *this, data.Size())) return Unexpected(err);
  auto hold = takeNSLock(nsMutex_, bucket, object, false, *opts_.objectTimeout);
  if (!hold) return Unexpected(logged(ctx, hold.error()));
  return putObject(ctx, bucket, object, data, opts);
}

// Takes no namespace lock itself. The data is staged in the temporary directory, renamed over the
// object, and only then described by new metadata, so a failure before the rename leaves an
// existing object as it was.
Result<ObjectInfo> FSObjects::putObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                        PutObjReader& data, const ObjectOptions& opts) {
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  fsMetaV1 fsMeta = newFSMetaV1(opts.UserDefined);
  auto dataPath = objectPath(bucket, object);
  if (!dataPath) return Unexpected(toObjectErr(dataPath.error(), bucket, object));

  // An empty body under a name with a trailing slash makes a directory. It needs neither staging
  // nor a metadata file.
  if (object.ends_with('/') && data.Size() == 0) {
    if (parentDirIsObject(ctx, bucket, slashDir(object))) {
      return Unexpected(toObjectErr(errFileParentIsFile, bucket, object));
    }
    if (Error err = mkdirAll(*dataPath, 0777)) return Unexpected(toObjectErr(logged(ctx, err), bucket, object));
    auto fi = fsStatDir(ctx, *dataPath);
    if (!fi) return Unexpected(toObjectErr(fi.error(), bucket, object));
    return fsMeta.ToObjectInfo(bucket, object, &*fi);
  }

  if (Error err = checkPutObjectArgs(ctx, bucket, object, *this, data.Size())) return Unexpected(err);
  if (parentDirIsObject(ctx, bucket, slashDir(object))) {
    return Unexpected(toObjectErr(errFileParentIsFile, bucket, object));
  }
  // -1 stands for an unknown size and is allowed; anything lower is refused.
  if (data.Size() < -1) return Unexpected(logged(ctx, errBadArguments));

  const bool metaBucket = bucket == dezodMetaBucket;
  lock::LockedFile metaFile;
  std::string metaPath;
  // Whether the metadata file is ours to remove when the write fails: a
  // new (empty) one always, an old object's only once its data is gone.
  bool removeMetaOnFailure = false;
  bool succeeded = false;
  if (!metaBucket) {
    auto p = objectMetaPath(bucket, object);
    if (!p) return Unexpected(toObjectErr(p.error(), bucket, object));
    metaPath = *p;
    // The exclusive lock on this file is held until metaCleanup runs. It spans the rename and the
    // metadata write, so a reader holding the shared lock does not see new data with old metadata.
    auto f = rwPool_.Create(metaPath, !opts_.ownerKeepsMetadata);
    if (!f) return Unexpected(toObjectErr(logged(ctx, f.error()), bucket, object));
    metaFile = std::move(*f);
    auto st = metaFile.Stat();
    // Size 0 means that the file was created just now or never held metadata. A failed status
    // query is treated in the same way.
    removeMetaOnFailure = !st || st->st_size == 0;
  }
  // The removal comes before the close, so the file goes while its lock is still held. Being
  // declared before tmpCleanup, this guard runs after it.
  ScopeGuard metaCleanup([&] {
    if (!metaBucket && !succeeded && removeMetaOnFailure) {
      (void)fsRemoveMeta(ctx, metaBucketsDir(), metaPath, metaTmpDir());
    }
    (void)metaFile.Close();
  });

  // A fresh UUID for each write keeps parallel writes from sharing a staged file.
  const std::string tmpPath = pathJoin({metaTmpDir(), mustGetUUID()});
  std::vector<char> buf = copyBuffer(data.Size());
  auto written = fsCreateFile(ctx, tmpPath, &data, buf, data.Size());
  if (!written) {
    (void)fsRemoveFile(ctx, tmpPath);
    return Unexpected(toObjectErr(written.error(), bucket, object));
  }
  // Asked for only now, because the digest covers the body once all of it has been read. It
  // replaces an etag that came in with the caller's metadata.
  auto etag = data.MD5CurrentHexString();
  if (!etag) {
    (void)fsRemoveFile(ctx, tmpPath);
    return Unexpected(etag.error());
  }
  fsMeta.Meta["etag"] = *etag;
  // With 5 bytes declared and 3 written, the body is incomplete. An unknown size has nothing to
  // compare with.
  if (data.Size() >= 0 && *written < data.Size()) {
    (void)fsRemoveFile(ctx, tmpPath);
    return Unexpected(Error(IncompleteBody{}));
  }
  // After a successful rename nothing is left at this path, so the removal has no effect then and
  // its result is dropped.
  ScopeGuard tmpCleanup([&] { (void)fsRemoveFile(ctx, tmpPath); });

  // The bucket may have been deleted meanwhile (its lock is not ours): the
  // rename must not make it again.
  if (Error err = fsRenameFile(ctx, tmpPath, *dataPath, pathJoin({fsPath_, bucket}))) {
    return Unexpected(toObjectErr(err, bucket, object));
  }
  // From here the old data is gone: metadata that cannot be written must
  // not describe the new data.
  removeMetaOnFailure = true;
  if (!metaBucket) {
    if (auto n = fsMeta.WriteTo(metaFile, !opts_.ownerKeepsMetadata); !n) {
      return Unexpected(toObjectErr(n.error(), bucket, object));
    }
  }
  // Set before the status query: if that fails, the call reports an error, but the data and
  // metadata just stored stay together.
  succeeded = true;
  auto fi = fsStatFile(ctx, *dataPath);
  if (!fi) return Unexpected(toObjectErr(fi.error(), bucket, object));
  return fsMeta.ToObjectInfo(bucket, object, &*fi);
}

// A metadata-only copy onto the same name rewrites just the metadata file. Every other copy goes
// through putObject with the data stream in srcInfo.
Result<ObjectInfo> FSObjects::CopyObject(const Context& ctx, const std::string& srcBucket, const std::string& srcObject,
                                         const std::string& destBucket, const std::string& destObject,
                                         const ObjectInfo& srcInfo, const ObjectOptions& /*srcOpts*/,
                                         const ObjectOptions& /*destOpts*/) {
  // Names are case-sensitive here: only the very same name is the same object.
  const bool same = pathJoin({srcBucket, srcObject}) == pathJoin({destBucket, destObject});
  // Declared outside the block so that the lock lasts until return. For a copy onto itself no
  // namespace lock is taken here; the metadata file's exclusive lock keeps readers and writers
  // apart.
  nsLockHold hold;
  if (!same) {
    VORERERO_TRY(auto h, takeNSLock(nsMutex_, destBucket, destObject, false, *opts_.objectTimeout));
    hold = std::move(h);
  }
  if (auto fi = statBucketDir(ctx, srcBucket); !fi) return Unexpected(toObjectErr(fi.error(), srcBucket));

  if (same && srcInfo.MetadataOnly()) {
    auto metaPath = objectMetaPath(srcBucket, srcObject);
    if (!metaPath) return Unexpected(toObjectErr(metaPath.error(), srcBucket, srcObject));
    auto f = rwPool_.Write(*metaPath);
    if (!f) return Unexpected(toObjectErr(logged(ctx, f.error()), srcBucket, srcObject));
    fsMetaV1 fsMeta = newFSMetaV1();
    // The stored metadata is read first so that only its map is replaced and the other fields are
    // kept. An empty file (errEOF) starts from fresh metadata.
    if (auto n = fsMeta.ReadFrom(ctx, *f); !n && n.error() != errEOF) {
      return Unexpected(toObjectErr(n.error(), srcBucket, srcObject));
    }
    fsMeta.Meta = srcInfo.UserDefined;
    // The data does not change, so its ETag must not either. It is set after the map is replaced,
    // since the caller's entries need not contain it.
    fsMeta.Meta["etag"] = srcInfo.ETag;
    if (auto n = fsMeta.WriteTo(*f); !n) return Unexpected(toObjectErr(n.error(), srcBucket, srcObject));
    auto dataPath = objectPath(srcBucket, srcObject);
    if (!dataPath) return Unexpected(toObjectErr(dataPath.error(), srcBucket, srcObject));
    auto fi = fsStatFile(ctx, *dataPath);
    if (!fi) return Unexpected(toObjectErr(fi.error(), srcBucket, srcObject));
    return fsMeta.ToObjectInfo(srcBucket, srcObject, &*fi);
  }

  if (!srcInfo.PutObjReader) return Unexpected(errBadArguments);
  ObjectOptions opts;
  opts.UserDefined = srcInfo.UserDefined;
  // Calls putObject and not PutObject, which would try to take the destination's lock a second
  // time.
  auto oi = putObject(ctx, destBucket, destObject, *srcInfo.PutObjReader, opts);
  if (!oi) return Unexpected(toObjectErr(oi.error(), destBucket, destObject));
  return oi;
}

// Removes the data first and the metadata after it, with both the namespace lock and the metadata
// file's exclusive lock held. Success gives an empty ObjectInfo.
Result<ObjectInfo> FSObjects::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                           const ObjectOptions& /*opts*/) {
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, bucket, object, false, *opts_.deleteTimeout));
  if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return Unexpected(err);
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  auto dataPath = objectPath(bucket, object);
  if (!dataPath) return Unexpected(toObjectErr(dataPath.error(), bucket, object));

  const bool metaBucket = bucket == dezodMetaBucket;
  lock::LockedFile metaFile;
  std::string metaPath;
  if (!metaBucket) {
    auto p = objectMetaPath(bucket, object);
    if (!p) return Unexpected(toObjectErr(p.error(), bucket, object));
    metaPath = *p;
    // Waits for readers that hold the file's shared lock. An object without a metadata file can
    // still be deleted, so errFileNotFound only means that there is nothing to lock.
    auto f = rwPool_.Write(metaPath);
    if (f) {
      metaFile = std::move(*f);
    } else if (f.error() != errFileNotFound) {
      return Unexpected(toObjectErr(logged(ctx, f.error()), bucket, object));
    }
  }
  // The bucket directory is passed as the limit: parents that become empty are removed below it,
  // and the bucket itself stays. If this fails, the metadata is still there.
  if (Error err = fsDeleteFile(ctx, pathJoin({fsPath_, bucket}), *dataPath)) {
    return Unexpected(toObjectErr(err, bucket, object));
  }
  if (!metaBucket) {
    Error err = fsDeleteFile(ctx, pathJoin({fsPath_, dezodMetaBucket}), metaPath);
    if (err && err != errFileNotFound) return Unexpected(toObjectErr(err, bucket, object));
  }
  return ObjectInfo{};
}

// Writes replacement metadata for an object whose own cannot be read. GetObjectInfo calls it with
// the exclusive namespace lock held and then reads again.
Error FSObjects::createFsJSON(const Context& ctx, const std::string& object, const std::string& fsMetaPath) {
  VORERERO_TRY(auto f, rwPool_.Create(fsMetaPath));
  // Another writer may have stored good metadata since the caller found
  // the file unreadable: keep it then.
  fsMetaV1 current;
  if (current.ReadFrom(ctx, f)) return {};
  // Only the content type can be worked out again, from the name. The ETag is a generated one and
  // no digest of the data, and the user's entries are not restored.
  fsMetaV1 fsMeta =
      newFSMetaV1({{"etag", GenETag()}, {"content-type", mimedb::TypeByExtension(objectExtension(object))}});
  auto n = fsMeta.WriteTo(f);
  return n ? Error() : n.error();
}

}  // namespace vorerero::cmd::fs
