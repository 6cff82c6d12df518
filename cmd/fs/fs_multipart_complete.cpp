// Completing and aborting multipart uploads.
#include <fcntl.h>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/fs/uploads.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"
#include "pkg/base/sync.h"

namespace vorerero::cmd::fs {

namespace {

// S3's lower limit for a part; the last part of an upload is exempt.
constexpr int64_t kMinPartSize = 5242880;  // 5 MiB
constexpr int64_t kMaxPartID = 10000;

Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

// A missing list or record file is how an unknown upload shows itself, so both become
// InvalidUploadID and not a missing object.
Error uploadLookupErr(const Context& ctx, const Error& err, const std::string& bucket, const std::string& object,
                      const std::string& uploadID) {
  if (err == errFileNotFound || err == errFileAccessDenied) return logged(ctx, InvalidUploadID{.UploadID = uploadID});
  return logged(ctx, toObjectErr(err, bucket, object));
}

// Appends src's bytes to the file at dstPath through buf.
Error appendFileTo(const std::string& dstPath, lock::File& src, std::vector<char>& buf) {
  // O_APPEND lets one call after another build up the joined file, and O_CREAT makes it on the
  // first call.
  VORERERO_TRY(auto dst, lock::Open(dstPath, O_WRONLY | O_CREAT | O_APPEND, 0666));
  for (;;) {
    // A read of zero bytes marks the end of the source, so buf must not be empty or the loop would
    // stop at once.
    VORERERO_TRY(auto n, src.Read(buf));
    if (n == 0) break;
    if (Error err = dst.Write(std::span<const char>(buf.data(), n))) return err;
  }
  // The parts are deleted once the object is in place: it must be on the disk.
  if (Error err = dst.Sync()) return err;
  return dst.Close();
}

}  // namespace

// Checks the request against the upload's record, puts the data in place, writes the object's
// metadata and then removes the upload. The data comes from the file the background worker has
// already joined or, failing that, from joining the parts here. Nothing of the upload is deleted
// until data and metadata are both written.
Result<ObjectInfo> FSObjects::CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                      const std::string& object, const std::string& uploadID,
                                                      const std::vector<CompletePart>& parts,
                                                      const ObjectOptions& /*opts*/) {
  if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return Unexpected(err);
  // An object "a/b" needs "a" to be a directory, so it is refused when "a" is itself an object.
  if (parentDirIsObject(ctx, bucket, slashDir(object))) {
    return Unexpected(logged(ctx, toObjectErr(errFileAccessDenied, bucket, object)));
  }
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  // Computed from the ETags in the request, before any lock is taken. An upload of three parts
  // gets an ETag ending in "-3".
  VORERERO_TRY(auto s3MD5, getCompleteMultipartMD5(ctx, parts));
  for (const CompletePart& p : parts) {
    if (p.PartNumber < 1 || p.PartNumber > kMaxPartID) return Unexpected(logged(ctx, InvalidPart{}));
  }
  auto dir = uploadIDDir(bucket, object, uploadID);
  if (!dir) return Unexpected(logged(ctx, toObjectErr(dir.error(), bucket, object)));
  auto dataPath = objectPath(bucket, object);
  if (!dataPath) return Unexpected(toObjectErr(dataPath.error(), bucket, object));
  auto objMetaPath = objectMetaPath(bucket, object);
  if (!objMetaPath) return Unexpected(toObjectErr(objMetaPath.error(), bucket, object));

  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, std::string(dezodMetaMultipartBucket), pathJoin({bucket, object}), false,
                                     *opts_.objectTimeout));
  // The object's list before the upload's record, in the order part writes
  // take them: a store in another process may write a part meanwhile.
  auto uploadsFile = rwPool_.Write(pathJoin({slashDir(*dir), uploadsJSONFile}));
  if (!uploadsFile) return Unexpected(uploadLookupErr(ctx, uploadsFile.error(), bucket, object, uploadID));
  const std::string uploadMetaPath = pathJoin({*dir, fsMetaJSONFile});
  auto reader = openPooled(rwPool_, uploadMetaPath);
  if (!reader) return Unexpected(uploadLookupErr(ctx, reader.error(), bucket, object, uploadID));
  fsMetaV1 fsMeta;
  if (auto n = fsMeta.ReadFrom(ctx, reader->File()); !n) {
    return Unexpected(toObjectErr(n.error(), dezodMetaMultipartBucket, uploadMetaPath));
  }
  // Each requested part must be in the record with the same ETag, so a part replaced since the
  // client saw it is refused. The size rule applies to all but the last: 5242879 bytes followed by
  // 1 byte fails on the first part, while the 1-byte part alone passes.
  for (size_t i = 0; i < parts.size(); ++i) {
    int idx = fsMeta.ObjectPartIndex(parts[i].PartNumber);
    if (idx < 0 || fsMeta.Parts[static_cast<size_t>(idx)].ETag != parts[i].ETag) {
      return Unexpected(logged(ctx, InvalidPart{}));
    }
    const int64_t partSize = fsMeta.Parts[static_cast<size_t>(idx)].Size;
    if (i + 1 < parts.size() && partSize < kMinPartSize) {
      return Unexpected(logged(
          ctx, PartTooSmall{.PartSize = partSize, .PartNumber = parts[i].PartNumber, .PartETag = parts[i].ETag}));
    }
  }
  // Opened before the data is moved, so that a failure here leaves the bucket without a half-made
  // object, and kept open until the metadata is written below.
  auto metaFile = rwPool_.Create(*objMetaPath);
  if (!metaFile) return Unexpected(logged(ctx, toObjectErr(metaFile.error(), bucket, object)));

  const std::string appendPath = bgAppend_.appendFilePath(uploadID);
  // The object goes into its bucket only while the bucket still exists.
  const std::string bucketDir = pathJoin({fsPath_, bucket});
  // A missing volume means the bucket went away during the call and is reported against the
  // bucket; other errors are reported against the temporary file.
  auto placeErr = [&](const Error& err) {
    return err == errVolumeNotFound ? toObjectErr(err, bucket) : toObjectErr(err, dezodMetaTmpBucket, uploadID);
  };
  bool placed = false;
  // The joined file can serve only when the client asks for exactly the recorded parts. If the
  // worker cannot confirm that it has them all, placed stays false and the parts are joined below.
  if (isPartsSame(fsMeta.Parts, parts)) {
    if (!bgAppend_.complete(bucket, object, uploadID, fsMeta)) {
      if (Error err = fsRenameFile(ctx, appendPath, *dataPath, bucketDir)) return Unexpected(placeErr(err));
      placed = true;
    }
  }
  if (!placed) {
    // The worker and its file are of no use now; left alone they would
    // live on until the idle time-out.
    bgAppend_.abort(uploadID);
    (void)fsRemoveFile(ctx, appendPath);
    // A name of its own keeps this file apart from the worker's append file.
    const std::string concatPath = appendPath + "-part.1";
    // Covers the error returns in the loop and the failed rename. After a successful rename
    // nothing is left under this name, and the result of the removal is ignored.
    ScopeGuard concatCleanup([&] { (void)fsRemoveFile(ctx, concatPath); });
    std::vector<char> buf(1 << 20);
    // Joined in the order of the request, leaving out parts that were uploaded but not asked for.
    for (const CompletePart& p : parts) {
      const std::string partName = fmt::format("object{}", p.PartNumber);
      auto src = fsOpenFile(ctx, pathJoin({*dir, partName}), 0);
      if (!src) {
        if (src.error() == errFileNotFound) return Unexpected(logged(ctx, InvalidPart{}));
        return Unexpected(logged(ctx, toObjectErr(src.error(), dezodMetaMultipartBucket, partName)));
      }
      if (Error err = appendFileTo(concatPath, *src->file, buf)) {
        return Unexpected(logged(ctx, toObjectErr(err, bucket, object)));
      }
    }
    if (Error err = fsRenameFile(ctx, concatPath, *dataPath, bucketDir)) return Unexpected(placeErr(err));
  }

  // The part list served the upload and the comparisons above; the finished object keeps none and
  // carries the combined ETag instead. Clearing it earlier would break isPartsSame.
  fsMeta.Parts.clear();
  fsMeta.Meta["etag"] = s3MD5;
  if (auto n = fsMeta.WriteTo(*metaFile); !n) return Unexpected(toObjectErr(n.error(), bucket, object));
  reader->Release();
  // The upload's directory goes before its list entry, so if this removal fails the list still
  // names the upload.
  if (Error err = fsRemoveUploadIDPath(ctx, slashDir(*dir), *dir)) return Unexpected(toObjectErr(err, bucket, object));
  if (Error err = removeUploadID(ctx, bucket, object, uploadID, *uploadsFile)) {
    return Unexpected(toObjectErr(err, dezodMetaMultipartBucket, pathJoin({bucket, object})));
  }
  auto fi = fsStatFile(ctx, *dataPath);
  if (!fi) return Unexpected(toObjectErr(fi.error(), bucket, object));
  return fsMeta.ToObjectInfo(bucket, object, &*fi);
}

// Follows the locking of completion but deletes without placing an object. The part list is not
// used: the upload is removed with whatever parts it has.
Error FSObjects::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                      const std::string& uploadID, const std::vector<CompletePart>& /*parts*/) {
  if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return err;
  if (auto fi = statBucketDir(ctx, bucket); !fi) return toObjectErr(fi.error(), bucket);
  auto dir = uploadIDDir(bucket, object, uploadID);
  if (!dir) return logged(ctx, toObjectErr(dir.error(), bucket, object));
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, std::string(dezodMetaMultipartBucket), pathJoin({bucket, object}), false,
                                     *opts_.objectTimeout));
  // The same file-lock order as completion and part writes.
  auto uploadsFile = rwPool_.Write(pathJoin({slashDir(*dir), uploadsJSONFile}));
  if (!uploadsFile) return uploadLookupErr(ctx, uploadsFile.error(), bucket, object, uploadID);
  // Opening the record proves that this upload exists. The list alone does not, since another
  // upload of the same object may have created it.
  auto reader = openPooled(rwPool_, pathJoin({*dir, fsMetaJSONFile}));
  if (!reader) return uploadLookupErr(ctx, reader.error(), bucket, object, uploadID);
  // The worker is stopped before the part files go, so it is not left appending from a directory
  // that is being deleted.
  bgAppend_.abort(uploadID);
  reader->Release();
  if (Error err = fsRemoveUploadIDPath(ctx, slashDir(*dir), *dir)) return toObjectErr(err, bucket, object);
  if (Error err = removeUploadID(ctx, bucket, object, uploadID, *uploadsFile)) return toObjectErr(err, bucket, object);
  return {};
}

}  // namespace vorerero::cmd::fs
