// Object listing over the tree walk.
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

namespace vorerero::cmd::fs {

namespace {

constexpr int64_t kMaxObjectList = 1000;

}  // namespace

// The returned function captures this and must not outlive the store. A directory that is missing
// reads as empty without a log entry, since it may vanish during a walk; other read errors are
// logged and also read as empty, so the walk goes on with its remaining directories.
ListDirFunc FSObjects::listDirFactory(IsLeafFunc isLeaf) {
  return [this, isLeaf = std::move(isLeaf)](const std::string& bucket, const std::string& dir,
                                            const std::string& entryPrefixMatch) -> listDirResult {
    auto entries = readDirN(pathJoin({fsPath_, bucket, dir}), -1, fsPath_);
    if (!entries) {
      if (entries.error() != errFileNotFound) logger::LogIf(Context::Background(), entries.error());
      return {};
    }
    return filterListEntries(bucket, dir, std::move(*entries), entryPrefixMatch, isLeaf);
  };
}

Result<ObjectInfo> FSObjects::listEntryInfo(const Context& ctx, const std::string& bucket, const std::string& entry) {
  // hold lives until the function returns, so the lock covers the whole of getObjectInfo. Failing
  // to get it within the listing timeout is an error, which makes ListObjects give up the page.
  auto hold = takeNSLock(nsMutex_, bucket, entry, true, *opts_.listingTimeout);
  if (!hold) {
    logger::LogIf(ctx, hold.error());
    return Unexpected(hold.error());
  }
  return getObjectInfo(ctx, bucket, entry);
}

Result<ListObjectsInfo> FSObjects::ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                               const std::string& marker, const std::string& delimiter,
                                               int64_t maxKeys) {
  // Arguments and bucket are checked before the early returns below, so a missing bucket is an
  // error even when maxKeys is 0.
  if (Error err = checkListObjsArgs(ctx, bucket, prefix, marker, delimiter, *this)) return Unexpected(err);
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(fi.error());
  ListObjectsInfo page;
  if (maxKeys == 0) return page;
  if (delimiter == "/" && prefix == "/") return page;
  const bool recursive = delimiter != "/";
  // Negative and oversized requests get the cap: -1 and 5000 both become 1000, while 3 stays 3.
  const int64_t limit = maxKeys > 0 && maxKeys <= kMaxObjectList ? maxKeys : kMaxObjectList;

  // A parked walk is found only if bucket, recursion, marker and prefix all match, which is the
  // case when the caller sends NextMarker back with the same prefix and delimiter. Otherwise a new
  // walk starts behind the marker.
  std::optional<treeWalk> walk = listPool_.Release(listParams{bucket, recursive, marker, prefix});
  if (!walk) {
    // Derived from the store's own stop context and not from ctx, because a parked walk has to
    // outlive the request that started it.
    auto [endCtx, endWalk] = Context::WithCancel(stop_.first);
    auto isLeaf = [](const std::string&, const std::string& entry) { return !entry.ends_with('/'); };
    auto isLeafDir = [this](const std::string& b, const std::string& entry) {
      return entry.ends_with('/') && isObjectDir(b, entry);
    };
    auto ch =
        startTreeWalk(tasks_, bucket, prefix, marker, recursive, listDirFactory(isLeaf), isLeaf, isLeafDir, endCtx);
    walk = treeWalk{ch, endCtx, endWalk};
  }

  std::vector<ObjectInfo> entries;
  bool eof = false;
  std::string lastName;
  while (static_cast<int64_t>(entries.size()) < limit) {
    std::optional<treeWalkResult> r = walk->resultCh->Recv();
    if (!r) {
      eof = true;
      break;
    }
    auto oi = listEntryInfo(ctx, bucket, r->entry);
    if (!oi) {
      // An entry removed since the walk saw it is simply no longer there.
      if (oi.error() != errFileNotFound) {
        walk->endWalk();
        return Unexpected(toObjectErr(oi.error(), bucket, r->entry));
      }
    } else {
      entries.push_back(std::move(*oi));
    }
    // When the loop stops at the limit, this is the entry added last, since a skipped one leaves
    // the count below the limit.
    lastName = r->entry;
    // Checked in the same round as the entry, so a page filled exactly by the last entry is not
    // marked truncated.
    if (r->end) {
      eof = true;
      break;
    }
  }
  if (!eof) {
    // Parked under the marker the next call will send. With names p/obj0 to p/obj6 and a limit of
    // 3, the keys are p/obj2 and then p/obj5.
    listPool_.Set(listParams{bucket, recursive, lastName, prefix}, std::move(*walk));
  } else {
    walk->endWalk();
  }
  for (ObjectInfo& oi : entries) {
    // Directory objects are also moved to Prefixes under "/"; a recursive listing keeps them in
    // Objects.
    if (oi.IsDir && delimiter == "/") {
      page.Prefixes.push_back(oi.Name);
    } else {
      page.Objects.push_back(std::move(oi));
    }
  }
  if (!eof) {
    page.IsTruncated = true;
    page.NextMarker = lastName;
  }
  return page;
}

Result<ListObjectsV2Info> FSObjects::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix, const std::string& continuationToken,
                                                   const std::string& delimiter, int64_t maxKeys, bool /*fetchOwner*/,
                                                   const std::string& startAfter) {
  // The token is just the last name of the previous page, so it can serve directly as the marker.
  const std::string marker = continuationToken.empty() ? startAfter : continuationToken;
  VORERERO_TRY(auto page, ListObjects(ctx, bucket, prefix, marker, delimiter, maxKeys));
  ListObjectsV2Info v2;
  v2.IsTruncated = page.IsTruncated;
  v2.ContinuationToken = continuationToken;
  v2.NextContinuationToken = page.NextMarker;
  v2.Objects = std::move(page.Objects);
  v2.Prefixes = std::move(page.Prefixes);
  return v2;
}

Result<ListObjectVersionsInfo> FSObjects::ListObjectVersions(const Context&, const std::string&, const std::string&,
                                                             const std::string&, const std::string&, const std::string&,
                                                             int64_t) {
  return Unexpected(Error(NotImplemented{}));
}

}  // namespace vorerero::cmd::fs
