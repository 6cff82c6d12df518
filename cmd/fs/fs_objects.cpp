// Construction, paths, shutdown, storage information, the disk-usage crawl
// and the operations the store answers without supporting them.
#include "cmd/fs/fs_objects.h"

#include <sys/stat.h>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/etag.h"
#include "cmd/fs/format.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/runtime/tables.h"
#include "cmd/utc_now.h"
#include "pkg/base/uuid.h"
#include "pkg/lock/path_error.h"
#include "pkg/mountinfo/mountinfo.h"

namespace vorerero::cmd::fs {

// Returned by the three bucket policy calls when the options carry no policy store.
const Error errIAMNotStarted = errors::New("IAM service not started");

namespace {

// True when path lies strictly below base. With base "/data", "/data/b" passes because the
// character at index 5 is '/', while "/database" fails there on 'b' and "/data" itself fails on
// length. The plain prefix test alone would let the sibling "/database" through.
bool isUnder(std::string_view path, std::string_view base) {
  return path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/';
}

}  // namespace

Result<std::unique_ptr<FSObjects>> NewFSObjectLayerPell(const std::string& root, Context done, FSOptions opts) {
  if (root.empty()) return Unexpected(errBadArguments);
  auto fsPath = getValidPath(root);
  if (!fsPath) {
    // A too small disk keeps its own error so that callers can tell it apart; other path failures
    // are wrapped as a backend that cannot be written.
    if (fsPath.error() == errDiskTooSmall) return Unexpected(fsPath.error());
    return Unexpected(Error(uiErrBackendNotWritable(fsPath.error())));
  }
  // A fresh id for each instance gives it a temporary directory of its own, so Shutdown can delete
  // that directory without touching the files of another process on the same root.
  const std::string fsUUID = mustGetUUID();
  for (const std::string& dir : {pathJoin({*fsPath, dezodMetaBucket}), pathJoin({*fsPath, dezodMetaTmpBucket, fsUUID}),
                                 pathJoin({*fsPath, dezodMetaMultipartBucket})}) {
    if (Error err = mkdirAll(dir, 0777)) return Unexpected(err);
  }
  VORERERO_TRY(auto format, initFormatFS(Context::Background(), *fsPath));
  const bool diskMount = opts.diskMount.value_or(mountinfo::IsLikelyMountPoint(*fsPath));
  // The constructor is private, which rules out std::make_unique. diskMount was worked out
  // beforehand because opts is moved from here.
  std::unique_ptr<FSObjects> fs(
      new FSObjects(*fsPath, fsUUID, std::move(format), diskMount, std::move(done), std::move(opts)));
  // The task holds a bare pointer, which stays valid because the destructor joins the tasks before
  // the members go away. On a mount point no crawl starts, as StorageInfo then reads the volume's
  // own figures.
  if (!fs->diskMount_) fs->tasks_.Go([self = fs.get()] { self->diskUsage(); });
  return fs;
}

// Members are initialised in the order the header declares them. bgAppend_ comes last because it
// takes tasks_, the paths, stop_ and opts_, so moving it above any of these would hand it
// unconstructed members.
FSObjects::FSObjects(std::string fsPath, std::string fsUUID, std::shared_ptr<lock::RLockedFile> format, bool diskMount,
                     Context done, FSOptions opts)
    : fsPath_(std::move(fsPath)),
      fsUUID_(std::move(fsUUID)),
      fsFormatRlk_(std::move(format)),
      diskMount_(diskMount),
      done_(std::move(done)),
      opts_(std::move(opts)),
      stop_(Context::WithCancel(Context::Background())),
      listPool_(opts_.walkParkTimeout),
      bgAppend_(tasks_, pathJoin({fsPath_, dezodMetaMultipartBucket}), pathJoin({fsPath_, dezodMetaTmpBucket, fsUUID_}),
                stop_.first, opts_.appendIdleTimeout) {}

// Unlike Shutdown, this leaves the temporary directory on disk. After a Shutdown it repeats the
// stop and the close, and ignores the close's result.
FSObjects::~FSObjects() {
  stopBackground();
  if (fsFormatRlk_) (void)fsFormatRlk_->Close();
}

void FSObjects::stopBackground() {
  // Cancelling has to precede the join: the crawl may be asleep for a whole crawlInterval, 12
  // hours by default, and JoinAll would wait that long for it.
  stop_.second();
  listPool_.Stop();
  tasks_.JoinAll();
}

std::string FSObjects::metaTmpDir() const { return pathJoin({fsPath_, dezodMetaTmpBucket, fsUUID_}); }
std::string FSObjects::metaBucketsDir() const { return pathJoin({fsPath_, dezodMetaBucket, "buckets"}); }
std::string FSObjects::metaMultipartDir() const { return pathJoin({fsPath_, dezodMetaMultipartBucket}); }

Result<std::string> FSObjects::getBucketDir(const std::string& bucket) const {
  const bool meta = bucket == dezodMetaBucket || bucket == dezodMetaMultipartBucket || bucket == dezodMetaTmpBucket;
  // Only the meta buckets are deeper than one directory below the root.
  if (bucket.empty() || bucket == "." || bucket == ".." || bucket.find('\0') != std::string::npos ||
      (!meta && bucket.find('/') != std::string::npos)) {
    return Unexpected(errVolumeNotFound);
  }
  std::string dir = pathJoin({fsPath_, bucket});
  // Checks the joined path as well as the name, so a bucket whose path is the root itself or lies
  // outside it is reported as not found.
  if (!isUnder(dir, fsPath_)) return Unexpected(errVolumeNotFound);
  return dir;
}

Result<FileInfo> FSObjects::statBucketDir(const Context& ctx, const std::string& bucket) const {
  VORERERO_TRY(auto dir, getBucketDir(bucket));
  return fsStatVolume(ctx, dir);
}

Result<std::string> FSObjects::objectPath(const std::string& bucket, const std::string& object) const {
  VORERERO_TRY(auto dir, getBucketDir(bucket));
  // A NUL would cut the path short in the C file calls, so the file opened would differ from the
  // path checked. A leading '/' is refused because "/x" and "x" would name the same file.
  const bool escapes = object.find('\0') != std::string::npos || object.starts_with('/');
  std::string path = pathJoin({dir, object});
  if (escapes || !isUnder(path, dir)) return Unexpected(Error(ObjectNameInvalid{bucket, object}));
  return path;
}

Result<std::string> FSObjects::objectMetaPath(const std::string& bucket, const std::string& object) const {
  // Called only for its checks; the data path is dropped, since the metadata lives in a separate
  // tree under the same bucket and object names.
  if (auto p = objectPath(bucket, object); !p) return Unexpected(p.error());
  return pathJoin({metaBucketsDir(), bucket, object, metaJSONFile_});
}

Result<std::string> FSObjects::uploadsDir(const std::string& bucket, const std::string& object) const {
  if (auto p = objectPath(bucket, object); !p) return Unexpected(p.error());
  return pathJoin({metaMultipartDir(), bucket, object});
}

Result<std::string> FSObjects::uploadIDDir(const std::string& bucket, const std::string& object,
                                           const std::string& uploadID) const {
  auto dir = uploadsDir(bucket, object);
  if (!dir) return dir;
  // Only a canonical UUID may name an upload's directory.
  auto id = UUID::Parse(uploadID);
  // Comparing the parsed id with the input refuses other spellings of the same UUID, so each
  // upload has just one directory name.
  if (!id || id->String() != uploadID) return Unexpected(Error(InvalidUploadID{.UploadID = uploadID}));
  return pathJoin({*dir, uploadID});
}

Error FSObjects::Shutdown(const Context& ctx) {
  stopBackground();
  if (fsFormatRlk_) (void)fsFormatRlk_->Close();
  // The directory goes only after the background tasks have been joined, so none of them can still
  // be writing in it. A failed removal is the result of Shutdown.
  return fsRemoveAll(ctx, metaTmpDir());
}

// If the disk cannot be queried, the default value is returned, without a backend type. On a mount
// point use is total less free, so 100 total and 30 free give 70; otherwise it is the crawl's
// count, which is still growing during the first pass.
cmd::StorageInfo FSObjects::StorageInfo(const Context& /*ctx*/) {
  cmd::StorageInfo si;
  auto info = getDiskInfo(fsPath_);
  if (!info) return si;
  si.Used = diskMount_ ? info->Total - info->Free : totalUsed_.load();
  si.Backend.Type = BackendFS;
  return si;
}

Error walk(const Context& ctx, const std::string& path, const std::string& root,
           const std::function<Error(const Context&, const std::string&)>& fn) {
  if (Error err = fn(ctx, path)) return err;
  if (!path.ends_with('/')) return {};
  auto entries = readDirN(path, -1, root);
  // For a directory that cannot be read, fn gets the path a second time and its answer decides: an
  // error ends the walk, success moves on to the next sibling.
  if (!entries) return fn(ctx, path);
  for (const std::string& e : *entries) {
    if (Error err = walk(ctx, pathJoin({path, e}), root, fn)) return err;
  }
  return {};
}

void FSObjects::waitForIdleServer() {
  if (!opts_.requestCount) return;
  // Bounds the delay to 60 pauses for each visited entry, about a minute with the default of one
  // second, so a server that is never idle slows the crawl but cannot halt it.
  for (int i = 0; i < 60 && opts_.requestCount() > 0; ++i) {
    if (stop_.first.WaitFor(opts_.crawlBusyPause)) return;
  }
}

void FSObjects::diskUsage() {
  const Context ctx = Context::Background();
  // The trailing slash makes walk descend; without it only the root entry itself would be visited.
  const std::string start = fsPath_ + "/";
  auto usage = [&](std::atomic<uint64_t>& counter, bool watchDone) {
    // watchDone is copied because it is a parameter of the outer lambda, gone by the time this one
    // runs. counter refers to the caller's atomic, which outlives the walk.
    return [&, watchDone](const Context& c, const std::string& path) -> Error {
      waitForIdleServer();
      if (stop_.first.Done() || (watchDone && done_.Done())) return errWalkAbort;
      struct stat st {};
      // lstat measures a link itself and not its target. An entry that vanished after its
      // directory was listed gives an error here, which ends the pass.
      if (::lstat(path.c_str(), &st) != 0) return osErrToFSFileErr(lock::SysErr("stat", path));
      (void)c;
      counter.fetch_add(static_cast<uint64_t>(st.st_size));
      return {};
    };
  };
  // The first pass adds straight into totalUsed_, so a partial figure is visible early. Errors
  // other than the abort fall through to the periodic passes.
  if (walk(ctx, start, fsPath_, usage(totalUsed_, true)) == errWalkAbort) return;
  for (;;) {
    auto [wait, cancel] = Context::WithTimeout(stop_.first, opts_.crawlInterval);
    // The sleep ends at the interval, at the stop or when done_ ends, whichever comes first; the
    // check below tells the last two from a plain time-out.
    auto reg = done_.OnDone([cancel] { cancel(); });
    wait.Wait();
    cancel();
    if (stop_.first.Done() || done_.Done()) return;
    std::atomic<uint64_t> counter{0};
    Error err = walk(ctx, start, fsPath_, usage(counter, false));
    if (stop_.first.Done()) return;
    // Later passes count into a local and publish it only when complete, so readers never see the
    // total fall back to zero, and a failed pass leaves the previous figure standing.
    if (!err) totalUsed_.store(counter.load());
  }
}

// The format and heal calls log NotImplemented before returning it, so an attempt leaves a trace
// in the log.
Error FSObjects::ReloadFormat(const Context& ctx, bool /*dryRun*/) {
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return err;
}

Result<radazi::HealResultItem> FSObjects::HealFormat(const Context& ctx, bool /*dryRun*/) {
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return Unexpected(err);
}

Result<radazi::HealResultItem> FSObjects::HealObject(const Context& ctx, const std::string&, const std::string&, bool,
                                                     bool, radazi::HealScanMode) {
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return Unexpected(err);
}

Result<radazi::HealResultItem> FSObjects::HealBucket(const Context& ctx, const std::string&, bool, bool) {
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return Unexpected(err);
}

Error FSObjects::HealObjects(const Context& ctx, const std::string&, const std::string&,
                             const std::function<Error(const std::string&, const std::string&)>&) {
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return err;
}

Result<std::vector<BucketInfo>> FSObjects::ListBucketsHeal(const Context& ctx) {
  Error err = NotImplemented{};
  logger::LogIf(ctx, err);
  return Unexpected(err);
}

// Refuses without logging and without reading from the data reader.
Result<ObjectInfo> FSObjects::PutChunkedObject(const Context&, const std::string&, const std::string&,
                                               const QueryValues&, PutObjReader&, const ObjectOptions&) {
  return Unexpected(Error(NotImplemented{}));
}

// Fails as a whole: no object is deleted and the codes argument is left untouched.
Error FSObjects::DeleteMultipleObjects(const Context&, const std::string&, const std::vector<ObjectIdentifier>&,
                                       DeleteCodes&) {
  return NotImplemented{};
}

// opts_ is const, so a store opened without policies answers this way for its whole life.
Error FSObjects::SetBucketPolicy(const Context& ctx, const std::string& bucket, const policy::Policy& p) {
  if (!opts_.policies) return errIAMNotStarted;
  return opts_.policies->PutBucketPolicy(ctx, bucket, p);
}

Result<std::shared_ptr<policy::Policy>> FSObjects::GetBucketPolicy(const Context& ctx, const std::string& bucket) {
  if (!opts_.policies) return Unexpected(errIAMNotStarted);
  return opts_.policies->GetBucketPolicy(ctx, bucket);
}

Error FSObjects::DeleteBucketPolicy(const Context& ctx, const std::string& bucket) {
  if (!opts_.policies) return errIAMNotStarted;
  return opts_.policies->DeleteBucketPolicy(ctx, bucket);
}

}  // namespace vorerero::cmd::fs
