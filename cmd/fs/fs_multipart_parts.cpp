// Multipart parts: writing, copying and listing parts.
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
#include "pkg/base/digest.h"
#include "pkg/base/encoding.h"
#include "pkg/base/sync.h"

namespace vorerero::cmd::fs {

namespace {

constexpr int64_t kMaxPartID = 10000;

Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

// An unknown upload, as every multipart operation reports it.
Error uploadLookupErr(const Context& ctx, const Error& err, const std::string& bucket, const std::string& object,
                      const std::string& uploadID) {
  if (err == errFileNotFound || err == errFileAccessDenied) return logged(ctx, InvalidUploadID{.UploadID = uploadID});
  return logged(ctx, toObjectErr(err, bucket, object));
}

}  // namespace

// Streams the body into a temporary file while hashing it, checks length and digests, and only
// then renames it to its part name and records it. A refused body therefore never touches an
// earlier part of the same number. The new record is finally handed to the background worker,
// which joins parts ahead of completion.
Result<PartInfo> FSObjects::PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                          const std::string& uploadID, int64_t partID, PutObjReader& data,
                                          const ObjectOptions& /*opts*/) {
  const int64_t size = data.Size();
  if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return Unexpected(err);
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  // The number names a file: only what S3 allows.
  if (partID < 1 || partID > kMaxPartID) return Unexpected(logged(ctx, InvalidPart{.PartNumber = partID}));
  auto dir = uploadIDDir(bucket, object, uploadID);
  if (!dir) return Unexpected(logged(ctx, toObjectErr(dir.error(), bucket, object)));
  const std::string volume(dezodMetaMultipartBucket);
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, volume, pathJoin({bucket, object}), false, *opts_.objectTimeout));

  // The list's content is not read here. Holding it open shows that the object has uploads and
  // keeps completion and abort, which open it for writing, from ending the upload during this
  // write.
  auto uploads = openPooled(rwPool_, pathJoin({slashDir(*dir), uploadsJSONFile}));
  if (!uploads) return Unexpected(uploadLookupErr(ctx, uploads.error(), bucket, object, uploadID));
  const std::string metaPath = pathJoin({*dir, fsMetaJSONFile});
  // One handle serves both the read here and the write further down, so the record stays held in
  // between and another part's entry is not lost.
  auto metaFile = rwPool_.Write(metaPath);
  if (!metaFile) return Unexpected(uploadLookupErr(ctx, metaFile.error(), bucket, object, uploadID));
  fsMetaV1 fsMeta;
  if (auto n = fsMeta.ReadFrom(ctx, *metaFile); !n) {
    return Unexpected(toObjectErr(n.error(), dezodMetaMultipartBucket, metaPath));
  }

  const std::string partSuffix = fmt::format("object{}", partID);
  // The fresh UUID gives each attempt its own file, even when the same part is sent twice at once.
  const std::string tmpName = uploadID + "." + mustGetUUID() + "." + partSuffix;
  const std::string tmpPath = pathJoin({metaTmpDir(), tmpName});
  digest::Hasher md5(digest::Algorithm::kMD5);
  // SHA-256 is computed only when the reader carries a value to compare with; MD5 is always
  // needed, as it becomes the part's ETag.
  const bool wantSHA256 = !data.SHA256HexString().empty();
  digest::Hasher sha256(digest::Algorithm::kSHA256);
  std::vector<io::Writer*> hashes{&md5};
  if (wantSHA256) hashes.push_back(&sha256);
  io::MultiWriter hashWriter(hashes);
  io::Reader& src = data.Reader();
  io::LimitReader limited(src, size);
  // The tee hashes the bytes as they are stored, so the body is read once. A positive size also
  // caps the reading at that many bytes; with a size of zero or less the source is read to its
  // end.
  io::TeeReader tee(size > 0 ? static_cast<io::Reader&>(limited) : src, hashWriter);
  // A small part gets a buffer of just its size and anything else gets 1 MiB: 5 bytes give 5,
  // while 0, -1 and 5 MiB all give 1 MiB.
  std::vector<char> buf(static_cast<size_t>(size >= 1 && size < (1 << 20) ? size : (1 << 20)));
  auto written = fsCreateFile(ctx, tmpPath, &tee, buf, size);
  if (!written) {
    (void)fsRemoveFile(ctx, tmpPath);
    return Unexpected(toObjectErr(written.error(), dezodMetaTmpBucket, tmpName));
  }
  // The source ended early: 10 bytes declared and 3 received is refused. The check needs a
  // declared size, so it is skipped when size is zero or negative.
  if (size > 0 && *written < size) {
    (void)fsRemoveFile(ctx, tmpPath);
    return Unexpected(logged(ctx, IncompleteBody{}));
  }
  // From here on each return removes the temporary file. After the rename below the name is gone
  // and there is nothing to remove.
  ScopeGuard tmpCleanup([&] { (void)fsRemoveFile(ctx, tmpPath); });

  const std::string md5hex = encoding::HexEncode(md5.Sum());
  VORERERO_TRY(auto current, data.MD5CurrentHexString());
  // An empty value means the client gave no MD5, and then there is nothing to compare.
  if (!current.empty() && current != md5hex) {
    return Unexpected(logged(ctx, BadDigest{.ExpectedMD5 = current, .CalculatedMD5 = md5hex}));
  }
  if (wantSHA256 && encoding::HexEncode(sha256.Sum()) != data.SHA256HexString()) {
    return Unexpected(logged(ctx, SHA256Mismatch{}));
  }

  const std::string partLockPath = pathJoin({bucket, object, uploadID, partSuffix});
  // A second lock, for this one part. It has to be separate from the object's lock because it
  // outlives this method, while hold ends on return.
  VORERERO_TRY(auto partHold, takeNSLock(nsMutex_, volume, partLockPath, false, *opts_.objectTimeout));
  const std::string partPath = pathJoin({*dir, partSuffix});
  // Replaces an earlier file of the same part number. The record is updated afterwards, so a
  // failed rename leaves it as it was.
  if (Error err = fsRenameFile(ctx, tmpPath, partPath)) {
    return Unexpected(toObjectErr(err, dezodMetaMultipartBucket, partLockPath));
  }
  // The part's size is what was stored, also when none was declared.
  fsMeta.AddObjectPart(partID, partSuffix, md5hex, *written);
  if (auto n = fsMeta.WriteTo(*metaFile); !n) {
    return Unexpected(toObjectErr(n.error(), dezodMetaMultipartBucket, pathJoin({bucket, object, uploadID})));
  }
  auto fi = fsStatFile(ctx, partPath);
  if (!fi) return Unexpected(toObjectErr(fi.error(), dezodMetaMultipartBucket, partSuffix));

  // The part lock stays until the background append has the new record.
  auto answer = bgAppend_.append(ctx, bucket, object, uploadID, fsMeta);
  // The release is taken out of partHold, so leaving this method no longer frees the lock. It is
  // shared because either the task or the fallback after it has to call it.
  auto release = std::make_shared<std::function<void()>>(partHold.TakeRelease());
  // Waiting for the worker's answer happens in a task, so the client does not wait for the append.
  // If the task cannot be started, the lock is released at once, or it would stay held.
  if (!tasks_.Go([answer, release] {
        (void)answer->Recv();
        (*release)();
      })) {
    (*release)();
  }
  return PartInfo{.PartNumber = partID, .LastModified = fi->ModTime, .ETag = md5hex, .Size = fi->Size};
}

// Copies by feeding the source's reader to PutObjectPart. The offset and length are not used here:
// the part becomes whatever srcInfo.PutObjReader yields, so a caller wanting a range must supply a
// reader already limited to it.
Result<PartInfo> FSObjects::CopyObjectPart(const Context& ctx, const std::string& srcBucket,
                                           const std::string& srcObject, const std::string& destBucket,
                                           const std::string& destObject, const std::string& uploadID, int64_t partID,
                                           int64_t /*startOffset*/, int64_t /*length*/, const ObjectInfo& srcInfo,
                                           const ObjectOptions& /*srcOpts*/, const ObjectOptions& destOpts) {
  if (Error err = checkObjectArgs(ctx, srcBucket, srcObject, *this)) return Unexpected(toObjectErr(err));
  if (!srcInfo.PutObjReader) return Unexpected(errBadArguments);
  auto part = PutObjectPart(ctx, destBucket, destObject, uploadID, partID, *srcInfo.PutObjReader, destOpts);
  if (!part) return Unexpected(toObjectErr(part.error(), destBucket, destObject));
  return part;
}

// Holds the object's namespace lock while listObjectParts reads the record and looks at the part
// files, so that completion or abort in this store does not remove them halfway.
Result<ListPartsInfo> FSObjects::ListObjectParts(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const std::string& uploadID,
                                                 int64_t partNumberMarker, int64_t maxParts,
                                                 const ObjectOptions& /*opts*/) {
  if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return Unexpected(err);
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, std::string(dezodMetaMultipartBucket), pathJoin({bucket, object}), true,
                                     *opts_.objectTimeout));
  auto parts = listObjectParts(ctx, bucket, object, uploadID, partNumberMarker, maxParts);
  if (!parts) return Unexpected(toObjectErr(parts.error(), bucket, object));
  return parts;
}

// Lists the parts named in the upload's record, starting after partNumberMarker. The caller must
// hold the object's lock. A maxParts of zero or less sets no limit.
Result<ListPartsInfo> FSObjects::listObjectParts(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const std::string& uploadID,
                                                 int64_t partNumberMarker, int64_t maxParts) {
  auto dir = uploadIDDir(bucket, object, uploadID);
  if (!dir) return Unexpected(logged(ctx, dir.error()));
  const std::string metaPath = pathJoin({*dir, fsMetaJSONFile});
  auto reader = openPooled(rwPool_, metaPath);
  if (!reader) return Unexpected(uploadLookupErr(ctx, reader.error(), bucket, object, uploadID));
  fsMetaV1 fsMeta;
  if (auto n = fsMeta.ReadFrom(ctx, reader->File()); !n) {
    return Unexpected(toObjectErr(n.error(), dezodMetaBucket, metaPath));
  }
  size_t start = 0;
  // With parts 1 to 4, marker 2 is at index 1, so start is 2 and the page begins with part 3. A
  // marker that is no recorded part, such as 0 or 9, gives a negative index and the listing begins
  // with the first part.
  if (int i = fsMeta.ObjectPartIndex(partNumberMarker); i >= 0) start = static_cast<size_t>(i) + 1;
  ListPartsInfo result;
  result.Bucket = bucket;
  result.Object = object;
  result.UploadID = uploadID;
  result.PartNumberMarker = partNumberMarker;
  result.MaxParts = maxParts;
  for (size_t i = start; i < fsMeta.Parts.size(); ++i) {
    if (maxParts > 0 && static_cast<int64_t>(result.Parts.size()) >= maxParts) break;
    const ObjectPartInfo& p = fsMeta.Parts[i];
    const std::string partPath = pathJoin({*dir, p.Name});
    // Time and size come from the part's file, number and ETag from the record. A recorded part
    // whose file cannot be read fails the whole listing.
    auto fi = fsStatFile(ctx, partPath);
    if (!fi) return Unexpected(toObjectErr(fi.error(), dezodMetaMultipartBucket, partPath));
    result.Parts.push_back(
        PartInfo{.PartNumber = p.Number, .LastModified = fi->ModTime, .ETag = p.ETag, .Size = fi->Size});
  }
  // With four parts, start 2 and maxParts 1, one part is listed out of two, so the page is
  // truncated and the next marker is 3. Parts cannot be empty when back() is called: the loop
  // stops early only after at least one part was added.
  if (result.Parts.size() < fsMeta.Parts.size() - start) {
    result.IsTruncated = true;
    result.NextPartNumberMarker = result.Parts.back().PartNumber;
  }
  return result;
}

}  // namespace vorerero::cmd::fs
