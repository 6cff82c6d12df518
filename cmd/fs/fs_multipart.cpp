// Multipart uploads: upload records and listing.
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

namespace vorerero::cmd::fs {

namespace {

// Hands the error back unchanged, so a call can be logged and returned in one expression.
Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

}  // namespace

// Does the checks and the locking; newMultipartUpload below does the work and relies on the lock
// taken here. The lock key is the bucket/object path in the multipart volume, the same key that
// part writes, completion, abort and listing use, so these calls meet on one lock per object.
Result<std::string> FSObjects::NewMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const ObjectOptions& opts) {
  if (Error err = checkObjectArgs(ctx, bucket, object, *this)) return Unexpected(err);
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, std::string(dezodMetaMultipartBucket), pathJoin({bucket, object}), false,
                                     *opts_.objectTimeout));
  return newMultipartUpload(ctx, bucket, object, opts);
}

// Creates two files: the list of uploads shared by the whole object, and this upload's own record
// inside the directory named by its ID. The list lies one level above that directory, hence
// slashDir. The caller must hold the object's namespace lock.
Result<std::string> FSObjects::newMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& object, const ObjectOptions& opts) {
  fsMetaV1 fsMeta = newFSMetaV1(opts.UserDefined);
  const std::string uploadID = mustGetUUID();
  const Time initiated = UTCNow();
  auto dir = uploadIDDir(bucket, object, uploadID);
  if (!dir) return Unexpected(toObjectErr(dir.error(), bucket, object));
  auto uploadsPath = pathJoin({slashDir(*dir), uploadsJSONFile});
  // The list is opened before the record, the order that part writes, completion and abort also
  // keep. Swapping the two here could leave two stores each waiting for the file the other holds.
  auto uploadsFile = rwPool_.Create(uploadsPath);
  if (!uploadsFile) return Unexpected(logged(ctx, toObjectErr(uploadsFile.error(), bucket, object)));
  auto metaFile = rwPool_.Create(pathJoin({*dir, fsMetaJSONFile}));
  if (!metaFile) return Unexpected(logged(ctx, toObjectErr(metaFile.error(), bucket, object)));
  uploadsV1 list;
  if (auto n = list.ReadFrom(*uploadsFile); !n) {
    // End of file means the list has no content yet, as when Create has just made it for the
    // object's first upload, so a new list is started. Other read errors end the call before
    // anything is written.
    if (n.error() != errEOF) return Unexpected(toObjectErr(n.error(), bucket, object));
    list = newUploadsV1();
  }
  list.AddUploadID(uploadID, initiated);
  if (auto n = list.WriteTo(*uploadsFile); !n) return Unexpected(toObjectErr(n.error(), bucket, object));
  if (auto n = fsMeta.WriteTo(*metaFile); !n) return Unexpected(toObjectErr(n.error(), bucket, object));
  return uploadID;
}

// Rewrites the object's list without uploadID through the file the caller already holds open for
// writing. With uploads a and b, removing a writes a list holding b, and removing b then deletes
// the file instead of storing an empty list.
Error FSObjects::removeUploadID(const Context& ctx, const std::string& bucket, const std::string& object,
                                const std::string& uploadID, lock::LockedFile& uploadsFile) {
  uploadsV1 list;
  if (auto n = list.ReadFrom(uploadsFile); !n) {
    // A list emptied by an interrupted write must not keep the object's
    // uploads from ending: it lists nothing, so it goes.
    if (n.error() != errEOF) return n.error();
  }
  list.RemoveUploadID(uploadID);
  if (list.IsEmpty()) return deleteUploadsJSON(ctx, bucket, object);
  auto n = list.WriteTo(uploadsFile);
  return n ? Error() : n.error();
}

Error FSObjects::deleteUploadsJSON(const Context& ctx, const std::string& bucket, const std::string& object) {
  VORERERO_TRY(auto dir, uploadsDir(bucket, object));
  return fsRemoveMeta(ctx, metaMultipartDir(), pathJoin({dir, uploadsJSONFile}), metaTmpDir());
}

// Returns one page of an object's uploads in list order, starting after uploadIDMarker. A count of
// zero or less sets no limit. With uploads a, b and c, marker a and count 1, start is 1, the page
// holds b, and end is false because 1 + 1 is less than 3.
Result<FSObjects::uploadIDsPage> FSObjects::listMultipartUploadIDs(const Context& ctx, const std::string& bucket,
                                                                   const std::string& object,
                                                                   const std::string& uploadIDMarker, int64_t count) {
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, std::string(dezodMetaMultipartBucket), pathJoin({bucket, object}), true,
                                     *opts_.objectTimeout));
  VORERERO_TRY(auto dir, uploadsDir(bucket, object));
  auto reader = openPooled(rwPool_, pathJoin({dir, uploadsJSONFile}));
  if (!reader) {
    // An object without a list has no uploads, which is a finished empty page and no error. It can
    // happen in a walk when the last upload ends after its directory was found.
    if (reader.error() == errFileNotFound || reader.error() == errFileAccessDenied) return uploadIDsPage{{}, true};
    return Unexpected(logged(ctx, reader.error()));
  }
  uploadsV1 list;
  if (auto n = list.ReadFrom(reader->File()); !n) return Unexpected(n.error());
  size_t start = 0;
  if (!uploadIDMarker.empty()) {
    // Starts from the assumption that the marker is not in the list. An upload that has ended
    // since the last page then gives an empty page with end set, and the listing moves on to the
    // next object.
    start = list.Uploads.size();
    for (size_t i = 0; i < list.Uploads.size(); ++i) {
      if (list.Uploads[i].UploadID == uploadIDMarker) {
        start = i + 1;
        break;
      }
    }
  }
  uploadIDsPage page;
  for (size_t i = start; i < list.Uploads.size(); ++i) {
    if (count > 0 && static_cast<int64_t>(page.uploads.size()) >= count) break;
    page.uploads.push_back(MultipartInfo{object, list.Uploads[i].UploadID, list.Uploads[i].Initiated, ""});
  }
  page.end = start + page.uploads.size() >= list.Uploads.size();
  return page;
}

// Takes no namespace lock for the listing as a whole; listMultipartUploadIDs locks one object at a
// time, so uploads may come and go between objects while a page is built.
Result<ListMultipartsInfo> FSObjects::ListMultipartUploads(const Context& ctx, const std::string& bucket,
                                                           const std::string& prefix, const std::string& keyMarker,
                                                           const std::string& uploadIDMarker,
                                                           const std::string& delimiter, int64_t maxUploads) {
  if (Error err = checkListMultipartArgs(ctx, bucket, prefix, keyMarker, uploadIDMarker, delimiter, *this)) {
    return Unexpected(err);
  }
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  return listMultipartUploads(ctx, bucket, prefix, keyMarker, uploadIDMarker, delimiter, maxUploads);
}

// Fills a page in steps: first what is left of keyMarker's own uploads, then the objects a tree
// walk finds after it. The items are then sorted into uploads and common prefixes, and the walk is
// parked or ended. maxUploads is counted down on the way and holds the room still left in the
// page.
Result<ListMultipartsInfo> FSObjects::listMultipartUploads(const Context& ctx, const std::string& bucket,
                                                           const std::string& prefix, const std::string& keyMarker,
                                                           const std::string& uploadIDMarker,
                                                           const std::string& delimiter, int64_t maxUploads) {
  const bool recursive = delimiter != "/";
  ListMultipartsInfo result;
  result.IsTruncated = true;
  result.MaxUploads = maxUploads;
  result.KeyMarker = keyMarker;
  result.UploadIDMarker = uploadIDMarker;
  result.Prefix = prefix;
  result.Delimiter = delimiter;

  std::string prefixPath = pathJoin({bucket, prefix});
  // The slash keeps a listing without prefix inside the bucket's directory, so that bucket "a"
  // does not also match "ab".
  if (prefix.empty()) prefixPath += "/";
  const std::string markerPath = keyMarker.empty() ? "" : pathJoin({bucket, keyMarker});
  std::vector<MultipartInfo> items;
  bool complete = false;
  // An upload marker means the last page may have stopped in the middle of keyMarker's uploads.
  // The walk goes on after that object, so the rest of its uploads must be fetched here or they
  // would be skipped.
  if (!uploadIDMarker.empty()) {
    VORERERO_TRY(auto page, listMultipartUploadIDs(ctx, bucket, keyMarker, uploadIDMarker, maxUploads));
    maxUploads -= static_cast<int64_t>(page.uploads.size());
    items = std::move(page.uploads);
  }

  std::optional<treeWalk> walk;
  // With no room left the walk is not touched: one parked for this marker stays in the pool, and
  // complete stays false, so the result is reported as truncated.
  if (maxUploads > 0) {
    const std::string volume(dezodMetaMultipartBucket);
    // Takes over a walk that an earlier page parked. The four values must match those given to Set
    // at the end of this method, or the walk is not found and a new one starts from the marker.
    walk = listPool_.Release(listParams{volume, recursive, markerPath, prefixPath});
    if (!walk) {
      // The walk hangs on the store's own stop context and not on the request's, because it may be
      // parked and outlive this call.
      auto [endCtx, endWalk] = Context::WithCancel(stop_.first);
      // A directory holding an upload list stands for an object. The walk must stop there, or it
      // would descend into the upload directories and report them as names.
      auto isLeaf = [this](const std::string& vol, const std::string& path) {
        const std::string file = pathJoin({fsPath_, vol, path, uploadsJSONFile});
        auto fi = fsStatFile(Context::Background(), file);
        return fi.has_value();
      };
      auto isLeafDir = [this](const std::string& vol, const std::string& path) {
        // Reading a single entry is enough to tell whether the directory is empty.
        auto entries = readDirN(pathJoin({fsPath_, vol, path}), 1, fsPath_);
        return entries && entries->empty();
      };
      auto ch = startTreeWalk(tasks_, volume, prefixPath, markerPath, recursive, listDirFactory(isLeaf), isLeaf,
                              isLeafDir, endCtx);
      walk = treeWalk{ch, endCtx, endWalk};
    }
    std::string bucketPrefix = bucket;
    if (bucketPrefix.ends_with('/')) bucketPrefix.pop_back();
    bucketPrefix += "/";
    static const Error kIgnored[] = {errDiskNotFound, errFaultyDisk, errFaultyRemoteDisk, errFileNotFound,
                                     errVolumeNotFound};
    while (maxUploads > 0) {
      std::optional<treeWalkResult> r = walk->resultCh->Recv();
      if (!r) {
        complete = true;
        break;
      }
      if (r->err) {
        // These errors end the listing normally with what was gathered so far, for example when
        // there is no multipart directory to walk.
        if (isErrIgnored(r->err, kIgnored)) {
          complete = true;
          break;
        }
        walk->endWalk();
        return Unexpected(r->err);
      }
      std::string entry = r->entry.starts_with(bucketPrefix) ? r->entry.substr(bucketPrefix.size()) : r->entry;
      if (entry.ends_with('/')) {
        items.push_back(MultipartInfo{.Object = entry});
        // A common prefix takes one place in the page, however many uploads lie below it. If it
        // fills the page and is also the walk's last entry, nothing is left and the result is not
        // truncated.
        if (--maxUploads == 0) {
          complete = r->end;
          break;
        }
        continue;
      }
      auto page = listMultipartUploadIDs(ctx, bucket, entry, "", maxUploads);
      if (!page) {
        walk->endWalk();
        return Unexpected(page.error());
      }
      maxUploads -= static_cast<int64_t>(page->uploads.size());
      for (auto& u : page->uploads) items.push_back(std::move(u));
      // Both must hold: the walk has no further entry and this object's list was read to its end.
      // If the last object has two uploads and there is room for one, page->end is false and a
      // further page is needed.
      if (r->end && page->end) {
        complete = true;
        break;
      }
    }
  }

  for (const MultipartInfo& item : items) {
    if (item.Object.ends_with('/')) {
      result.CommonPrefixes.push_back(item.Object);
    } else {
      result.Uploads.push_back(item);
    }
    // The last item sets both markers. A common prefix has no upload ID, so the next page then
    // continues by key alone.
    result.NextKeyMarker = item.Object;
    result.NextUploadIDMarker = item.UploadID;
  }
  if (walk) {
    if (!complete) {
      // The key is built from NextKeyMarker because the next request sends that value as its
      // keyMarker and so computes the same key in Release.
      listPool_.Set(listParams{std::string(dezodMetaMultipartBucket), recursive,
                               pathJoin({bucket, result.NextKeyMarker}), prefixPath},
                    std::move(*walk));
    } else {
      walk->endWalk();
    }
  }
  result.IsTruncated = !complete;
  if (!result.IsTruncated) {
    result.NextKeyMarker.clear();
    result.NextUploadIDMarker.clear();
  }
  return result;
}

}  // namespace vorerero::cmd::fs
