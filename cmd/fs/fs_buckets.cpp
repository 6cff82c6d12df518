// Buckets: directories directly below the root.
#include <algorithm>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"
#include "s3client/pkg/s3utils/utils.h"

namespace vorerero::cmd::fs {

Error FSObjects::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                        const std::string& /*location*/) {
  // hold lives until the function returns, so the name check and the mkdir both happen under the
  // bucket's lock.
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, bucket, "", false, *opts_.objectTimeout));
  // Passing true selects the strict rules. ListBuckets passes false to its own check, so a
  // directory such as UpperCase is listed although it can't be created here.
  if (s3client::s3utils::checkBucketNameCommon(bucket, true)) return BucketNameInvalid{.Bucket = bucket};
  auto dir = getBucketDir(bucket);
  if (!dir) return toObjectErr(dir.error(), bucket);
  return toObjectErr(fsMkdir(ctx, *dir), bucket);
}

Result<BucketInfo> FSObjects::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, bucket, "", true, *opts_.objectTimeout));
  auto fi = statBucketDir(ctx, bucket);
  if (!fi) return Unexpected(toObjectErr(fi.error(), bucket));
  return BucketInfo{.Name = bucket, .Region = "", .Created = fi->ModTime};
}

// Relies on GetBucketInfo for the lock and the lookup and drops the details; an empty Error means
// the bucket exists.
Error FSObjects::HeadBucket(const Context& ctx, const std::string& bucket) {
  auto info = GetBucketInfo(ctx, bucket);
  return info ? Error() : info.error();
}

Result<std::string> FSObjects::GetBucketLocation(const Context& /*ctx*/, const std::string& /*bucket*/) {
  // The server settings' region; start-up leaves it empty.
  return std::string();
}

Result<std::vector<BucketInfo>> FSObjects::ListBuckets(const Context& ctx) {
  if (Error err = checkPathLength(fsPath_)) {
    logger::LogIf(ctx, err);
    return Unexpected(err);
  }
  auto entries = readDirN(fsPath_, -1, fsPath_);
  // Whatever made the read fail, the caller sees errDiskNotFound.
  if (!entries) return Unexpected(errDiskNotFound);
  std::vector<BucketInfo> buckets;
  for (const std::string& entry : *entries) {
    if (isReservedOrInvalidBucket(entry, false)) continue;
    auto fi = fsStatVolume(ctx, pathJoin({fsPath_, entry}));
    if (!fi) continue;  // a plain file, or a directory that went away
    buckets.push_back(BucketInfo{.Name = fi->Name, .Region = "", .Created = fi->ModTime});
  }
  // Directory entries come in no useful order, so the sort is what makes the listing stable.
  std::sort(buckets.begin(), buckets.end(), byBucketName{});
  return buckets;
}

// Uploads are aborted first, before the bucket's lock is taken, so they are gone even when the
// bucket is then refused as not empty.
Error FSObjects::DeleteBucket(const Context& ctx, const std::string& bucket) {
  (void)clearMultipartUploads(ctx, bucket);  // a bucket left with uploads is refused below anyway
  auto hold = takeNSLock(nsMutex_, bucket, "", false, *opts_.objectTimeout);
  if (!hold) {
    logger::LogIf(ctx, hold.error());
    return hold.error();
  }
  auto dir = getBucketDir(bucket);
  if (!dir) return toObjectErr(dir.error(), bucket);
  // This must come before the metadata is removed: it fails while the bucket still holds objects,
  // and the early return then leaves their metadata in place.
  if (Error err = fsRemoveDir(ctx, *dir)) return toObjectErr(err, bucket);
  if (Error err = fsRemoveAll(ctx, pathJoin({metaBucketsDir(), bucket}))) return toObjectErr(err, bucket);
  deleteBucketMetadata(ctx, bucket, *this);
  return {};
}

// Each round lists from the start again, because the uploads of the last page are gone by then.
// With 2500 uploads the pages hold 1000, 1000 and 500, and the third, no longer truncated, ends
// the loop. The first abort that fails ends it too, leaving the remaining uploads in place.
Error FSObjects::clearMultipartUploads(const Context& ctx, const std::string& bucket) {
  for (;;) {
    auto page = ListMultipartUploads(ctx, bucket, "", "", "", "", 1000);
    if (!page) return toObjectErr(page.error(), bucket);
    for (const MultipartInfo& u : page->Uploads) {
      if (Error err = AbortMultipartUpload(ctx, bucket, u.Object, u.UploadID, {})) return toObjectErr(err, bucket);
    }
    // A truncated page that aborted nothing would come back the same.
    if (!page->IsTruncated || page->Uploads.empty()) return {};
  }
}

}  // namespace vorerero::cmd::fs
