// Object reads and object information.
#include <mutex>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/object_api_errors.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs/fs_objects.h"
#include "cmd/fs_paths.h"
#include "cmd/get_object_reader.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"
#include "pkg/base/file_range.h"
#include "pkg/mimedb/mimedb.h"

namespace vorerero::cmd::fs {

namespace {

// Stands in for stored metadata when an object has none that can be used, as with a file that was
// put straight into the bucket directory. The ETag is the fixed placeholder and the content type
// comes from the name alone, so outside.png gives image/png. Nothing is written to disk.
fsMetaV1 defaultFsJSON(const std::string& object) {
  return newFSMetaV1(
      {{"etag", std::string(defaultEtag)}, {"content-type", mimedb::TypeByExtension(objectExtension(object))}});
}

Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

// Clean-ups that run once, whoever asks first: the reader's close, or the
// failure path of the read that never made a reader.
class releaseOnce {
 public:
  // Add everything before the object is shared with a reader: the vector has no lock of its own,
  // and a function added after the first Run is never called.
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void Run() {
    std::call_once(once_, [this] {
      // Last added goes first: GetObjectNInfo adds the namespace lock and then the metadata file's
      // shared lock, so the file's lock is dropped while the namespace lock still stands.
      for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
    });
  }

 private:
  std::vector<std::function<void()>> fns_;
  std::once_flag once_;
};

}  // namespace

// A directory counts as an object only while it is empty. One entry is enough to tell, however
// large the directory is. A bad path or an unreadable directory gives false.
bool FSObjects::isObjectDir(const std::string& bucket, const std::string& prefix) {
  auto path = objectPath(bucket, prefix);
  if (!path) return false;
  auto entries = readDirN(*path, 1, fsPath_);
  return entries && entries->empty();
}

// Takes no namespace lock and checks neither names nor bucket; both callers do that beforehand.
// Errors come back unmapped, for the callers to turn into object errors.
Result<ObjectInfo> FSObjects::getObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object) {
  VORERERO_TRY(auto dataPath, objectPath(bucket, object));
  // A trailing slash asks for a directory, which has no metadata file, so blank metadata and the
  // directory's status make up the answer. Entries are not looked at here: getObjectInfoWithLock
  // refuses a directory that has some, GetObjectNInfo does not.
  if (object.ends_with('/')) {
    if (!fsIsDir(ctx, dataPath)) return Unexpected(errFileNotFound);
    VORERERO_TRY(auto fi, fsStatDir(ctx, dataPath));
    return fsMetaV1{}.ToObjectInfo(bucket, object, &fi);
  }
  fsMetaV1 fsMeta = defaultFsJSON(object);
  VORERERO_TRY(auto metaPath, objectMetaPath(bucket, object));
  // Held until the data file's status is read: a writer changes data and
  // metadata under this file's exclusive lock, so both are of one version.
  auto reader = openPooled(rwPool_, metaPath);
  if (reader) {
    // Parsed into a separate value, so a read that fails halfway leaves the defaults whole.
    fsMetaV1 stored;
    auto n = stored.ReadFrom(ctx, reader->File());
    // errEOF keeps the defaults, so an emptied metadata file still yields an answer. Other read
    // errors end the call, unless ownerKeepsMetadata is set; then the defaults serve for them too.
    if (n) {
      fsMeta = std::move(stored);
    } else if (n.error() != errEOF && !opts_.ownerKeepsMetadata) {
      return Unexpected(n.error());
    }
  } else if (reader.error() != errFileNotFound) {
    return Unexpected(logged(ctx, reader.error()));
  }
  // Metadata alone does not make an object: a missing data file fails here even when the metadata
  // was read.
  VORERERO_TRY(auto fi, fsStatFile(ctx, dataPath));
  return fsMeta.ToObjectInfo(bucket, object, &fi);
}

// Errors are left unmapped on purpose of the caller's test: GetObjectInfo compares them with
// errCorruptedFormat and errEOF before it maps them. The shared lock lasts until return, so it
// covers the checks as well as the read.
Result<ObjectInfo> FSObjects::getObjectInfoWithLock(const Context& ctx, const std::string& bucket,
                                                    const std::string& object) {
  VORERERO_TRY(auto hold, takeNSLock(nsMutex_, bucket, object, true, *opts_.objectTimeout));
  if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return Unexpected(err);
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(fi.error());
  if (object.ends_with('/') && !isObjectDir(bucket, object)) return Unexpected(errFileNotFound);
  return getObjectInfo(ctx, bucket, object);
}

// Repairs unreadable metadata at most once. The second read's result is final, so metadata that
// stays unreadable ends in an error and not in a loop.
Result<ObjectInfo> FSObjects::GetObjectInfo(const Context& ctx, const std::string& bucket, const std::string& object,
                                            const ObjectOptions& /*opts*/) {
  auto oi = getObjectInfoWithLock(ctx, bucket, object);
  if (!oi && (oi.error() == errCorruptedFormat || oi.error() == errEOF)) {
    auto metaPath = objectMetaPath(bucket, object);
    if (!metaPath) return Unexpected(toObjectErr(metaPath.error(), bucket, object));
    {
      // The inner block drops the exclusive lock before the second read. Held any longer, it would
      // leave that read waiting for a lock this same call owns.
      auto hold = takeNSLock(nsMutex_, bucket, object, false, *opts_.objectTimeout);
      if (!hold) return Unexpected(toObjectErr(hold.error(), bucket, object));
      if (Error err = createFsJSON(ctx, object, *metaPath)) return Unexpected(toObjectErr(err, bucket, object));
    }
    oi = getObjectInfoWithLock(ctx, bucket, object);
  }
  if (!oi) return Unexpected(toObjectErr(oi.error(), bucket, object));
  return oi;
}

// The locks outlive this call: they are gathered in releases and pass to the reader as a clean-up.
// Failures between taking a lock and handing over the clean-ups must run releases, or the object
// stays locked.
Result<std::unique_ptr<GetObjectReader>> FSObjects::GetObjectNInfo(const Context& ctx, const std::string& bucket,
                                                                   const std::string& object, const HTTPRangeSpec* rs,
                                                                   const Header& h, LockType lockType,
                                                                   const ObjectOptions& opts) {
  if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return Unexpected(err);
  if (auto fi = statBucketDir(ctx, bucket); !fi) return Unexpected(toObjectErr(fi.error(), bucket));
  auto releases = std::make_shared<releaseOnce>();
  if (lockType == readLock || lockType == writeLock) {
    auto hold = takeNSLock(nsMutex_, bucket, object, lockType == readLock, *opts_.objectTimeout);
    if (!hold) return Unexpected(logged(ctx, hold.error()));
    // Taking the release out of the hold keeps the lock beyond this block, at whose end the hold
    // itself is destroyed.
    releases->Add(hold->TakeRelease());
  }
  // The metadata file's shared lock is taken before the information is
  // read, so the information and the data opened below are of one version
  // also against writers that hold no namespace lock of the object (a
  // completion, a copy onto itself).
  if (!object.ends_with('/') && bucket != dezodMetaBucket && lockType != noLock) {
    auto metaPath = objectMetaPath(bucket, object);
    auto f =
        metaPath ? rwPool_.Open(*metaPath) : Result<std::shared_ptr<lock::RLockedFile>>(Unexpected(metaPath.error()));
    if (f) {
      // The path is captured by value because this runs when the reader is done, long after the
      // local metaPath is gone.
      releases->Add([this, path = *metaPath] { (void)rwPool_.Close(path); });
    } else if (f.error() != errFileNotFound) {
      releases->Run();
      return Unexpected(toObjectErr(logged(ctx, f.error()), bucket, object));
    }
  }
  auto oi = getObjectInfo(ctx, bucket, object);
  if (!oi) {
    releases->Run();
    return Unexpected(toObjectErr(oi.error(), bucket, object));
  }
  // The lambda shares ownership of releases, which keeps it alive as long as the reader. A failure
  // path may run it as well, since only the first Run has an effect.
  std::vector<CleanupFn> cleanups{[releases] { releases->Run(); }};
  if (object.ends_with('/')) {
    return NewGetObjectReaderFromReader(std::make_shared<io::StringReader>(""), std::move(*oi), opts.CheckCopyPrecondFn,
                                        std::move(cleanups));
  }
  // The clean-ups go in with the request, so a refusal here, such as a failed precondition, needs
  // no releases->Run() of its own.
  VORERERO_TRY(auto plan, NewGetObjectReader(rs, *oi, opts.CheckCopyPrecondFn, cleanups));
  auto dataPath = objectPath(bucket, object);
  auto opened = dataPath ? fsOpenFile(ctx, *dataPath, plan.off) : Result<OpenedFile>(Unexpected(dataPath.error()));
  if (!opened) {
    releases->Run();
    return Unexpected(toObjectErr(opened.error(), bucket, object));
  }
  // The plan rests on the size in the object information, while this is the size of the file
  // really opened. With offset 8, length 4 and a size of 10, the end is 12 and the read is refused
  // before a byte is sent.
  if (plan.off > opened->size || plan.off + plan.length > opened->size) {
    Error err = InvalidRange{.OffsetBegin = plan.off, .OffsetEnd = plan.length, .ResourceSize = opened->size};
    logger::LogIf(ctx, err);
    (void)opened->file->Close();
    releases->Run();
    return Unexpected(err);
  }
  // The stream owns the file: closing the reader closes it. Its rest can
  // go to the client without a read of ours.
  struct limitedFile final : io::Reader, io::FileRangeSource {
    // Must stay declared before limit: members are built in order of declaration, and limit is
    // made from *file.
    std::shared_ptr<lock::File> file;
    io::LimitReader limit;
    bool taken = false;
    limitedFile(std::shared_ptr<lock::File> f, int64_t n) : file(std::move(f)), limit(*file, n) {}
    Result<size_t> Read(std::span<char> buf) override { return taken ? size_t{0} : limit.Read(buf); }
    // Gives away what is left to send, after which Read reports the end. If the range began at 4
    // with length 5 and two bytes were read, the result has offset 6 and length 3. A closed file
    // or failed seek gives nothing and leaves normal reading possible.
    std::optional<io::FileRange> TakeFileRange() override {
      if (taken || !file->IsOpen()) return std::nullopt;
      auto at = file->Seek(0, SEEK_CUR);
      if (!at) return std::nullopt;
      taken = true;
      return io::FileRange{.Fd = file->Fd(), .Offset = *at, .Length = limit.Remaining()};
    }
  };
  std::shared_ptr<lock::File> file = std::move(opened->file);
  auto stream = std::make_shared<limitedFile>(file, plan.length);
  return plan.fn(stream, h, opts.CheckCopyPrecondFn, {[file] { (void)file->Close(); }});
}

Error FSObjects::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                           int64_t startOffset, int64_t length, io::Writer& writer, const std::string& etag,
                           const ObjectOptions& /*opts*/) {
  if (Error err = checkBucketAndObjectNames(ctx, bucket, object)) return err;
  auto hold = takeNSLock(nsMutex_, bucket, object, true, *opts_.objectTimeout);
  if (!hold) return logged(ctx, hold.error());
  return getObject(ctx, bucket, object, startOffset, length, &writer, etag);
}

// Expects the caller to hold the namespace lock. A negative length means up to the end of the
// file.
Error FSObjects::getObject(const Context& ctx, const std::string& bucket, const std::string& object, int64_t offset,
                           int64_t length, io::Writer* writer, const std::string& etag) {
  if (auto fi = statBucketDir(ctx, bucket); !fi) return toObjectErr(fi.error(), bucket);
  if (offset < 0 || writer == nullptr) return logged(ctx, errUnexpected);
  // A directory has no bytes to send. It is answered with one empty write before any path is
  // looked up, so a directory that does not exist succeeds as well.
  if (object.ends_with('/')) {
    if (Error err = writer->Write({})) return toObjectErr(logged(ctx, err), bucket, object);
    return {};
  }
  auto metaPath = objectMetaPath(bucket, object);
  if (!metaPath) return toObjectErr(metaPath.error(), bucket, object);
  // Nothing is read through this; it lives to the end of the function so that the metadata file's
  // shared lock covers the ETag check and the whole copy.
  pooledReader metaReader;
  if (bucket != dezodMetaBucket) {
    auto r = openPooled(rwPool_, *metaPath);
    if (r) {
      metaReader = std::move(*r);
    } else if (r.error() != errFileNotFound) {
      return toObjectErr(logged(ctx, r.error()), bucket, object);
    }
  }
  // An object without metadata is listed with the placeholder ETag, so a caller that sends it back
  // has nothing stored to compare with, and the check is left out.
  if (!etag.empty() && etag != defaultEtag) {
    auto stored = getObjectETag(ctx, bucket, object, true);
    if (!stored) return toObjectErr(stored.error(), bucket, object);
    if (*stored != etag) return logged(ctx, InvalidETag{});
  }
  auto dataPath = objectPath(bucket, object);
  if (!dataPath) return toObjectErr(dataPath.error(), bucket, object);
  auto opened = fsOpenFile(ctx, *dataPath, offset);
  if (!opened) return toObjectErr(opened.error(), bucket, object);
  // A length of 500 gets a 500-byte buffer; zero, negative and large lengths get 1 MiB. This comes
  // before a negative length is replaced below.
  const int64_t bufSize = length >= 1 && length < (1 << 20) ? length : (1 << 20);
  // For a size of 10, offset 7 with length -1 becomes length 3. Offset 10 with length 0 passes the
  // check below, offset 11 does not.
  if (length < 0) length = opened->size - offset;
  if (offset > opened->size || offset + length > opened->size) {
    return logged(ctx, InvalidRange{.OffsetBegin = offset, .OffsetEnd = length, .ResourceSize = opened->size});
  }
  std::vector<char> buf(static_cast<size_t>(bufSize));
  int64_t left = length;
  while (left > 0) {
    auto n = opened->file->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, bufSize))));
    if (!n) return toObjectErr(logged(ctx, n.error()), bucket, object);
    if (*n == 0) break;  // the file ended early
    if (Error err = writer->Write(std::span<const char>(buf.data(), *n))) {
      // The receiving end has closed the pipe and wants no more, which counts as a normal end.
      if (err == io::ErrClosedPipe) return {};
      return toObjectErr(logged(ctx, err), bucket, object);
    }
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

// Gives an empty string when the metadata file is empty or names no ETag. A missing file also
// gives an empty string with lock set, but is an error without it.
Result<std::string> FSObjects::getObjectETag(const Context& ctx, const std::string& bucket, const std::string& object,
                                             bool lock) {
  auto metaPath = objectMetaPath(bucket, object);
  if (!metaPath) return Unexpected(toObjectErr(metaPath.error(), bucket, object));
  std::string data;
  if (lock) {
    auto r = openPooled(rwPool_, *metaPath);
    if (!r) {
      if (r.error() == errFileNotFound) return std::string();
      return Unexpected(toObjectErr(logged(ctx, r.error()), bucket, object));
    }
    auto d = readWhole(r->File());
    if (!d) return Unexpected(toObjectErr(logged(ctx, d.error()), bucket, object));
    data = std::move(*d);
  } else {
    auto opened = fsOpenFile(ctx, *metaPath, 0);
    if (!opened) return Unexpected(toObjectErr(opened.error(), bucket, object));
    auto d = readWhole(*opened->file);
    if (!d) return Unexpected(toObjectErr(logged(ctx, d.error()), bucket, object));
    data = std::move(*d);
  }
  if (data.empty()) return std::string();
  fsMetaV1 probe;
  probe.Version = parseFSVersion(data);
  if (!probe.IsValid()) return Unexpected(toObjectErr(logged(ctx, errCorruptedFormat), bucket, object));
  auto meta = parseFSMetaMap(data);
  // An md5Sum entry wins over etag when both are present.
  if (auto it = meta.find("md5Sum"); it != meta.end()) return it->second;
  return meta["etag"];
}

}  // namespace vorerero::cmd::fs
