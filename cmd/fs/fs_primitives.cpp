/*
 * Wraps the POSIX file calls in layers and turns errno values into storage errors. The fs*
 * operations check their paths, call the plain helpers further down and log what they do not
 * expect. Below them, removeAll, mkdirAll and renameAll translate the errors of the reliable*
 * functions, which retry once over removeTree, mkdirTree or rename. The retries test raw system
 * errors, so translation has to stay above them. fsCreateFile flushes a file's contents and
 * fsRenameFile syncs the destination directory, so used in that order they leave both the data and
 * the final name on the disk.
 */
#include "cmd/fs/fs_primitives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/etag.h"
#include "cmd/fs_paths.h"
#include "cmd/logger/logger.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"
#include "pkg/lock/path_error.h"

namespace vorerero::cmd::fs {

using lock::SysErr;

const Error errEOF = errors::New("EOF");

bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
bool FileInfo::IsRegular() const { return S_ISREG(Mode); }

namespace {

// Counted in bytes and applied to one name between slashes; the length of the whole path is not
// limited here.
constexpr size_t kMaxSegment = 255;
constexpr double kMinDiskBytes = 943718400;  // 900 MiB

// Drops trailing slashes before taking the last segment, so "/a/b/" gives the name "b" rather than
// an empty one. For "/" alone the slash stays and Name comes out empty.
FileInfo toFileInfo(const std::string& path, const struct stat& st) {
  FileInfo fi;
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  fi.Name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  fi.Size = st.st_size;
  fi.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.Mode = st.st_mode;
  return fi;
}

// Follows links and hands back the untranslated system error, so that each caller can give ENOENT
// its own meaning: a missing file in statKind, a missing volume in fsStatVolume. The NUL test
// comes first because c_str() ends at an embedded NUL, and stat would then look at a shorter path.
Result<FileInfo> sysStat(const std::string& path) {
  if (Error err = lock::CheckNoNUL("stat", path)) return Unexpected(err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(SysErr("stat", path));
  return toFileInfo(path, st);
}

// Logs err with ctx and returns it.
Error logged(const Context& ctx, Error err) {
  logger::LogIf(ctx, err);
  return err;
}

// Expects an error that has already been translated: a raw ENOENT is a different value from
// errFileNotFound and would be logged.
Error loggedUnlessNotFound(const Context& ctx, Error err) {
  if (err != errFileNotFound) logger::LogIf(ctx, err);
  return err;
}

// The empty-path and path-length checks of every fs operation, logged.
Error checkArg(const Context& ctx, const std::string& path) {
  if (path.empty()) return logged(ctx, errBadArguments);
  if (Error err = checkPathLength(path)) return logged(ctx, err);
  return {};
}

// Compares whole segments: with base "/a/b", the path "/a/b/c" is inside because the byte after
// the prefix is "/", while "/a/bc" is not. The base itself counts as inside, and an empty base
// contains nothing.
bool startsWithDir(std::string_view path, std::string_view base) {
  if (base.empty()) return false;
  if (!path.starts_with(base)) return false;
  return base.back() == '/' || path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

Error syncDir(const std::string& dir) {
  if (Error err = lock::CheckNoNUL("sync", dir)) return err;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysErr("sync", dir);
  int r = ::fsync(fd);
  // Saved at once, since close may overwrite errno before the test below reads it.
  const int e = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; they keep no journal to lose.
  if (r != 0 && e != EINVAL && e != EROFS) return SysErr("sync", dir, e);
  return {};
}

std::string slashDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The last slash stays in the part to be cleaned, so for "/a" it is "/" and not an empty string.
  return cleanPath(path.substr(0, slash + 1));
}

// Works from the last segment back to the first, on a copy in which "\" has become "/": "x\y/z" is
// tested as "z", "y", "x". An empty path passes, so callers that need a path test for that
// themselves.
Error checkPathLength(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = p;
  while (!rest.empty() && rest != "." && rest != "/") {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest == "/") break;
    size_t slash = rest.rfind('/');
    std::string_view seg = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (seg.size() > kMaxSegment) return errFileNameTooLong;
    if (slash == std::string_view::npos) break;
    rest = slash == 0 ? std::string_view("/") : rest.substr(0, slash);
  }
  return {};
}

Error osErrToFSFileErr(const Error& err) {
  if (!err) return err;
  if (lock::IsNotExist(err) || lock::IsNotDir(err)) return errFileNotFound;
  if (lock::IsPermission(err)) return errFileAccessDenied;
  if (lock::IsNameTooLong(err)) return errFileNameTooLong;
  return err;
}

// A failed stat comes back as the system error, neither translated nor logged; a bad argument is
// logged.
Result<FileInfo> fsStat(const Context& ctx, const std::string& path) {
  if (Error err = checkArg(ctx, path)) return Unexpected(err);
  return sysStat(path);
}

Result<FileInfo> fsStatVolume(const Context& ctx, const std::string& path) {
  if (Error err = checkArg(ctx, path)) return Unexpected(err);
  auto fi = sysStat(path);
  if (!fi) {
    if (lock::IsNotExist(fi.error())) return Unexpected(errVolumeNotFound);
    if (lock::IsPermission(fi.error())) return Unexpected(errVolumeAccessDenied);
    return Unexpected(fi.error());
  }
  if (!fi->IsDir()) return Unexpected(errVolumeAccessDenied);
  return fi;
}

namespace {

Result<FileInfo> statKind(const Context& ctx, const std::string& path, bool wantDir) {
  if (Error err = checkArg(ctx, path)) return Unexpected(err);
  auto fi = sysStat(path);
  if (!fi) return Unexpected(loggedUnlessNotFound(ctx, osErrToFSFileErr(fi.error())));
  // Compares the directory bit alone, so with wantDir false a FIFO or a device passes too;
  // fsIsFile is the test that asks for a regular file.
  if (fi->IsDir() != wantDir) return Unexpected(errFileNotFound);
  return fi;
}

}  // namespace

Result<FileInfo> fsStatDir(const Context& ctx, const std::string& path) { return statKind(ctx, path, true); }
Result<FileInfo> fsStatFile(const Context& ctx, const std::string& path) { return statKind(ctx, path, false); }

// Any failure reads as false, a refused permission as much as a missing path, so false does not
// prove that nothing is there.
bool fsIsDir(const Context& ctx, const std::string& path) {
  auto fi = fsStat(ctx, path);
  return fi && fi->IsDir();
}

bool fsIsFile(const Context& ctx, const std::string& path) {
  auto fi = fsStat(ctx, path);
  return fi && fi->IsRegular();
}

// Makes one level and no parents: a missing parent, or a file in its place, is reported as
// errDiskAccessDenied. EEXIST gives errVolumeExists even when the thing in the way is a file.
Error fsMkdir(const Context& ctx, const std::string& path) {
  if (Error err = checkArg(ctx, path)) return err;
  if (Error err = lock::CheckNoNUL("mkdir", path)) return logged(ctx, err);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  Error err = SysErr("mkdir", path);
  if (lock::IsExist(err)) return errVolumeExists;
  if (lock::IsPermission(err) || lock::IsNotDir(err) || lock::IsNotExist(err)) {
    return logged(ctx, errDiskAccessDenied);
  }
  return logged(ctx, err);
}

Error fsRemoveFile(const Context& ctx, const std::string& path) {
  if (Error err = checkArg(ctx, path)) return err;
  if (Error err = lock::CheckNoNUL("remove", path)) return logged(ctx, err);
  // remove also takes an empty directory, and on a link it removes the link, not its target.
  if (::remove(path.c_str()) == 0) return {};
  return loggedUnlessNotFound(ctx, osErrToFSFileErr(SysErr("remove", path)));
}

Error fsRemoveDir(const Context& ctx, const std::string& path) {
  if (Error err = checkArg(ctx, path)) return err;
  if (Error err = lock::CheckNoNUL("rmdir", path)) return logged(ctx, err);
  if (::rmdir(path.c_str()) == 0) return {};
  Error err = SysErr("rmdir", path);
  if (lock::IsNotExist(err)) return errVolumeNotFound;
  // POSIX lets rmdir report a directory with entries as either ENOTEMPTY or EEXIST.
  if (lock::IsDirNotEmpty(err) || lock::ErrnoOf(err) == EEXIST) return errVolumeNotEmpty;
  return logged(ctx, err);
}

// A path that is already gone is a success, because removeTree counts ENOENT as work done, so the
// call can be repeated.
Error fsRemoveAll(const Context& ctx, const std::string& path) {
  if (Error err = checkArg(ctx, path)) return err;
  Error err = removeAll(path);
  if (!err) return {};
  if (lock::IsPermission(err)) return logged(ctx, errVolumeAccessDenied);
  if (lock::IsDirNotEmpty(err)) return logged(ctx, errVolumeNotEmpty);
  return logged(ctx, err);
}

Result<OpenedFile> fsOpenFile(const Context& ctx, const std::string& path, int64_t offset) {
  if (path.empty() || offset < 0) return Unexpected(logged(ctx, errBadArguments));
  if (Error err = checkPathLength(path)) return Unexpected(logged(ctx, err));
  auto f = lock::Open(path, O_RDONLY, 0);
  if (!f) return Unexpected(osErrToFSFileErr(f.error()));
  // Asks the open handle, not the path, so type and size belong to the file that will be read even
  // if the name is replaced meanwhile. A directory can be opened read-only and is turned away by
  // the next test.
  auto st = f->Stat();
  if (!st) return Unexpected(loggedUnlessNotFound(ctx, osErrToFSFileErr(st.error())));
  if (!S_ISREG(st->st_mode)) return Unexpected(logged(ctx, errIsNotRegular));
  // The offset is not compared with the size; seeking past the end is allowed and reads there find
  // no data.
  if (offset > 0) {
    if (auto pos = f->Seek(offset, SEEK_SET); !pos) return Unexpected(logged(ctx, pos.error()));
  }
  return OpenedFile{.file = std::make_unique<lock::File>(std::move(*f)), .size = st->st_size};
}

// A length of 0 or less reserves nothing, so a caller that does not know the size can pass -1.
// KEEP_SIZE leaves the visible size alone: with 1 MiB reserved and 10 bytes written, the file is
// 10 bytes long.
Error fsFAllocate(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return {};
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) return {};
  // Not every file system reserves space; the write finds out then.
  if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return SysErr("fallocate", "", errno);
}

Result<int64_t> fsCreateFile(const Context& ctx, const std::string& path, io::Reader* reader, std::span<char> buf,
                             int64_t fallocSize) {
  if (path.empty() || reader == nullptr) return Unexpected(logged(ctx, errBadArguments));
  if (Error err = checkPathLength(path)) return Unexpected(logged(ctx, err));
  const std::string parent = slashDir(path);
  if (Error err = mkdirAll(parent, 0777)) return Unexpected(logged(ctx, err));
  // Follows mkdirAll because the disk query needs a path that exists, and precedes the open so
  // that a full disk leaves an existing file untouched. A negative fallocSize tests the free-space
  // floor alone.
  if (Error err = checkDiskFree(parent, fallocSize)) return Unexpected(logged(ctx, err));
  auto f = lock::Open(path, O_WRONLY | O_CREAT, 0666);
  if (!f) return Unexpected(osErrToFSFileErr(f.error()));
  // A leftover of a failed write must not survive under new data.
  if (Error err = f->Truncate(0)) return Unexpected(logged(ctx, err));
  if (Error err = fsFAllocate(f->Fd(), 0, fallocSize)) return Unexpected(logged(ctx, err));
  // Declared outside the block because buf points into it for the whole copy loop.
  std::vector<char> own;
  if (buf.empty()) {
    own.resize(1 << 20);
    buf = own;
  }
  int64_t written = 0;
  for (;;) {
    auto n = reader->Read(buf);
    if (!n) {
      // A source that ends too early is returned to the caller like any read error, but not
      // logged.
      if (n.error() != io::ErrUnexpectedEOF) logger::LogIf(ctx, n.error());
      return Unexpected(n.error());
    }
    // Zero bytes without an error marks the end of the input.
    if (*n == 0) break;
    if (Error err = f->Write(buf.first(*n))) return Unexpected(logged(ctx, osErrToFSFileErr(err)));
    written += static_cast<int64_t>(*n);
  }
  // Flushes the contents before success is reported. The directory entry is not synced here;
  // fsRenameFile does that for the name the file is moved to.
  if (::fdatasync(f->Fd()) != 0) return Unexpected(logged(ctx, SysErr("sync", path)));
  if (Error err = f->Close()) return Unexpected(logged(ctx, err));
  return written;
}

Error fsRenameFile(const Context& ctx, const std::string& src, const std::string& dst, const std::string& keep) {
  if (Error err = checkPathLength(src)) return logged(ctx, err);
  if (Error err = checkPathLength(dst)) return logged(ctx, err);
  // Looks for the source before anything is made, so an ordinary miss is not logged and leaves no
  // new directories under dst.
  if (auto fi = sysStat(src); !fi) return osErrToFSFileErr(fi.error());
  if (Error err = renameAll(src, dst, keep)) {
    // renameAll gives errFileNotFound both for a vanished source and for a missing keep, so a
    // second look at keep tells the two apart.
    if (err == errFileNotFound && !keep.empty() && !sysStat(keep)) return errVolumeNotFound;
    return logged(ctx, err);
  }
  return {};
}

Error fsDeleteFile(const Context& ctx, const std::string& base, const std::string& path, bool sync) {
  if (Error err = checkPathLength(base)) return logged(ctx, err);
  if (Error err = checkPathLength(path)) return logged(ctx, err);
  if (Error err = deleteFile(base, path, sync)) return loggedUnlessNotFound(ctx, err);
  return {};
}

// The results of the move and of the pruning are dropped, and the last delete decides the outcome:
// if the move failed, nothing is at tmpPath and the caller gets errFileNotFound. tmpDir has to be
// on the same file system as path, since a rename cannot cross to another.
Error fsRemoveMeta(const Context& ctx, const std::string& base, const std::string& path, const std::string& tmpDir) {
  if (Error err = checkArg(ctx, base)) return err;
  if (Error err = checkArg(ctx, path)) return err;
  if (Error err = checkArg(ctx, tmpDir)) return err;
  const std::string tmpPath = pathJoin({tmpDir, mustGetUUID()});
  // Out of the tree first, so the name is free while the file goes away.
  (void)fsRenameFile(ctx, path, tmpPath);
  (void)fsDeleteFile(ctx, base, slashDir(path));
  // Its name went with the rename; what is left is our own leftover.
  return fsDeleteFile(ctx, tmpDir, tmpPath, false);
}

Error fsRemoveUploadIDPath(const Context& ctx, const std::string& base, const std::string& uploadIDPath) {
  if (base.empty() || uploadIDPath.empty()) return logged(ctx, errBadArguments);
  if (Error err = checkPathLength(base)) return logged(ctx, err);
  if (Error err = checkPathLength(uploadIDPath)) return logged(ctx, err);
  auto entries = readDirN(uploadIDPath, -1, "");
  if (!entries) {
    // No directory means no parts left to delete, so a repeated call succeeds.
    if (entries.error() == errFileNotFound) return {};
    return logged(ctx, entries.error());
  }
  // One sync for the whole directory, not one per part.
  for (const std::string& e : *entries) {
    Error err = fsDeleteFile(ctx, base, pathJoin({uploadIDPath, e}), false);
    // An entry that vanished after the listing was removed by someone else, which is the result
    // wanted here.
    if (err && err != errFileNotFound) return err;
  }
  // Deleting the last entry also prunes uploadIDPath, which then cannot be opened; base is synced
  // in its place because pruning stops before it.
  if (Error err = syncDir(fsIsDir(ctx, uploadIDPath) ? uploadIDPath : base)) return logged(ctx, err);
  return {};
}

namespace {

Error removeTree(const std::string& path) {
  if (Error err = lock::CheckNoNUL("remove", path)) return err;
  struct stat st {};
  // lstat does not follow links, so a link to a directory is unlinked below and the tree behind it
  // is left alone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : SysErr("remove", path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("remove", path);
    return {};
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno == ENOENT ? Error() : SysErr("remove", path);
  // All names are read and the directory closed before anything is removed. Deleting cannot
  // disturb the listing, and the recursion holds no descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // A failed child does not stop the others; as much as possible is removed and the first error is
  // kept.
  Error first;
  for (const std::string& n : names) {
    Error err = removeTree(path + "/" + n);
    if (err && !first) first = err;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    Error err = SysErr("remove", path);
    // The child's error wins, as it is the cause: if "d/x" may not be deleted, rmdir on "d" merely
    // adds that "d" is not empty.
    return first ? first : err;
  }
  return first;
}

// keep: a directory never made here (missing, the result is ENOENT).
Error mkdirTree(const std::string& path, mode_t perm, const std::string& keep, bool sync) {
  if (Error err = lock::CheckNoNUL("mkdir", path)) return err;
  struct stat st {};
  // An existing directory ends the recursion. A stat that fails for whatever reason goes on, and
  // mkdir reports the real error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysErr("mkdir", path, ENOTDIR);
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Reached only when path does not exist, so a match means keep is gone. With keep "/s/b"
  // missing, a request for "/s/b/o" recurses to "/s/b", stops here with ENOENT and makes nothing
  // below it. The comparison is textual, so keep must be spelled like the path and have no
  // trailing slash.
  if (!keep.empty() && p == keep) return SysErr("mkdir", path, ENOENT);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (Error err = mkdirTree(std::string(p.substr(0, slash)), perm, keep, sync)) return err;
  }
  if (::mkdir(path.c_str(), perm) == 0) {
    // The new entry must survive a crash with whatever is put in it.
    if (!sync || slash == std::string_view::npos) return {};
    return syncDir(slash == 0 ? "/" : std::string(p.substr(0, slash)));
  }
  // Kept for the final error, because the stat that follows may change errno. That stat covers
  // another task making the same directory first: mkdir fails with EEXIST, yet the directory is
  // there.
  const int e = errno;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return SysErr("mkdir", path, e);
}

}  // namespace

Error reliableRemoveAll(const std::string& path) {
  Error err = removeTree(path);
  // A concurrent writer may have added an entry while we emptied the tree.
  if (lock::IsDirNotEmpty(err)) err = removeTree(path);
  return err;
}

Error removeAll(const std::string& path) {
  if (path.empty()) return errBadArguments;
  if (Error err = checkPathLength(path)) return err;
  Error err = reliableRemoveAll(path);
  if (lock::IsNotDir(err)) return errFileAccessDenied;
  return err;
}

// A missing keep is ENOENT too, so it costs a second pass before it is returned.
Error reliableMkdirAll(const std::string& path, mode_t perm, const std::string& keep, bool sync) {
  Error err = mkdirTree(path, perm, keep, sync);
  // A concurrent pruning may have removed a parent we just made.
  if (lock::IsNotExist(err)) err = mkdirTree(path, perm, keep, sync);
  return err;
}

Error mkdirAll(const std::string& path, mode_t perm, bool sync) {
  if (path.empty()) return errBadArguments;
  if (Error err = checkPathLength(path)) return err;
  Error err = reliableMkdirAll(path, perm, "", sync);
  if (lock::IsNotDir(err)) return errFileAccessDenied;
  return err;
}

// Makes the parents and renames as one unit, because a concurrent deleteFile can prune an empty
// parent between the two steps. ENOENT on the first attempt repeats both; a source that is really
// missing fails the same way again and is returned.
Error reliableRename(const std::string& src, const std::string& dst, const std::string& keep) {
  for (int attempt = 0;; ++attempt) {
    if (Error err = reliableMkdirAll(slashDir(dst), 0777, keep)) return err;
    if (Error err = lock::CheckNoNUL("rename", src)) return err;
    if (Error err = lock::CheckNoNUL("rename", dst)) return err;
    // rename replaces an existing file in one step. If the sync fails, its error is returned
    // although the file already has its new name.
    if (::rename(src.c_str(), dst.c_str()) == 0) return syncDir(slashDir(dst));
    Error err = SysErr("rename", src);
    if (lock::IsNotExist(err) && attempt == 0) continue;
    return err;
  }
}

Error renameAll(const std::string& src, const std::string& dst, const std::string& keep) {
  if (src.empty() || dst.empty()) return errBadArguments;
  if (Error err = checkPathLength(src)) return err;
  if (Error err = checkPathLength(dst)) return err;
  Error err = reliableRename(src, dst, keep);
  if (!err) return {};
  if (lock::IsNotDir(err)) return errFileAccessDenied;
  if (lock::IsCrossDevice(err)) return errors::Errorf("{} ({})->({})", errCrossDeviceLink, src, dst);
  if (lock::IsNotExist(err)) return errFileNotFound;
  // A directory at dst ends here, since a file cannot replace one.
  if (lock::IsExist(err) || lock::IsDir(err)) return errIsNotRegular;
  return err;
}

// Removes path, then climbs while the parents are empty. With base "/b" and path "/b/a/x", it
// removes "x", then "/b/a" if nothing else is in it, and stops at "/b". If "/b/a" holds another
// entry, it stops there and syncs "/b/a" instead.
Error deleteFile(const std::string& base, const std::string& path, bool sync) {
  std::string p = path;
  // Once something is removed, the directory that keeps the last removal
  // is synced, so a removal reported done stays done after a crash.
  auto done = [&](const std::string& dir) { return p == path || !sync ? Error() : syncDir(dir); };
  for (;;) {
    if (p == base) return done(p);
    // Never prune above the base, whatever the caller passed.
    if (!startsWithDir(p, base)) return done(p);
    if (Error err = lock::CheckNoNUL("remove", p)) return err;
    if (::remove(p.c_str()) != 0) {
      Error err = SysErr("remove", p);
      // A directory with entries ends the climb without an error. That holds for path itself as
      // well: nothing is removed and the call still succeeds.
      if (lock::IsDirNotEmpty(err) || lock::ErrnoOf(err) == EEXIST) return done(p);
      if (p != path) return done(p);  // pruning an ancestor: its outcome does not count
      if (lock::IsNotExist(err)) return errFileNotFound;
      if (lock::IsPermission(err)) return errFileAccessDenied;
      if (lock::IsIO(err)) return errFaultyDisk;
      return err;
    }
    // slashDir("a/b/") is "a/b", the directory just removed. Without the trim the next round would
    // fail on it and the pruning would end before reaching "a".
    std::string_view trimmed = p;
    if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    p = slashDir(trimmed);
  }
}

Result<std::vector<std::string>> readDirN(const std::string& dirPath, int64_t count, const std::string& root) {
  if (Error err = lock::CheckNoNUL("open", dirPath)) return Unexpected(err);
  DIR* d = ::opendir(dirPath.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return Unexpected(errFileNotFound);
    return Unexpected(SysErr("open", dirPath));
  }
  // Closes the directory on each of the returns below, including the error returns inside the
  // loop.
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{d};
  // Stays empty when no root is given or it cannot be resolved, and then no link is listed.
  std::string realRoot;
  if (!root.empty()) {
    if (char* r = ::realpath(root.c_str(), nullptr)) {
      realRoot = r;
      std::free(r);
    }
  }
  std::vector<std::string> names;
  int64_t counted = 0;
  for (;;) {
    if (count > 0 && counted >= count) break;
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared first.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Unexpected(SysErr("readdir", dirPath));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dirPath + (dirPath.ends_with('/') ? "" : "/") + name;
    unsigned char type = e->d_type;
    // Some file systems leave the type unset. An entry that has vanished by now is skipped, and
    // anything but a directory or a link is treated as a file.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) {
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // a dangling link: gone
        return Unexpected(SysErr("stat", full));
      }
      // Counted before the link is judged, so links left out use up the limit: with count 2, a
      // link to a directory followed by "a" returns just "a". A short result therefore does not
      // mean the directory is exhausted.
      ++counted;
      if (!S_ISREG(st.st_mode) || realRoot.empty()) continue;
      char* target = ::realpath(full.c_str(), nullptr);
      if (target == nullptr) continue;
      // Both sides are resolved by realpath, so the comparison sees where the link finally leads
      // and not how it is written.
      const bool inside = startsWithDir(target, realRoot);
      std::free(target);
      if (inside) names.push_back(std::move(name));
      continue;
    }
    ++counted;
    if (type == DT_DIR) name += '/';
    names.push_back(std::move(name));
  }
  return names;
}

Result<disk::DiskInfo> getDiskInfo(const std::string& path) {
  if (Error err = checkPathLength(path)) return Unexpected(err);
  auto info = disk::GetInfo(path);
  if (!info && lock::IsNotExist(info.error())) return Unexpected(errDiskNotFound);
  return info;
}

Error checkDiskFree(const std::string& path, int64_t needed) {
  VORERERO_TRY(auto info, getDiskInfo(path));
  // Of 1,000,000,000 free bytes 950,000,000 count, which is over the floor of 943,718,400; a
  // request for 960,000,000 is still refused. With 990,000,000 free, 940,500,000 count and even a
  // request for 0 fails.
  const auto available = static_cast<int64_t>(static_cast<double>(info.Free) * 0.95);
  if (static_cast<double>(available) <= kMinDiskBytes) return errDiskFull;
  if (needed > available) return errDiskFull;
  return {};
}

Result<std::string> getValidPath(const std::string& path) {
  if (path.empty()) return Unexpected(errBadArguments);
  if (Error err = lock::CheckNoNUL("stat", path)) return Unexpected(err);
  std::string abs = path;
  if (abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Unexpected(SysErr("getwd", path));
    abs = std::string(cwd) + "/" + path;
  }
  // Cleaned before use, so the returned root has one form for later prefix comparisons.
  abs = cleanPath(abs);
  auto fi = sysStat(abs);
  if (!fi) {
    if (!lock::IsNotExist(fi.error())) return Unexpected(fi.error());
    if (Error err = mkdirAll(abs, 0777)) return Unexpected(err);
  } else if (!fi->IsDir()) {
    return Unexpected(SysErr("stat", abs, ENOTDIR));
  }
  VORERERO_TRY(auto info, getDiskInfo(abs));
  // Judges the size of the whole volume, not its free space, so a large volume that is full passes
  // here and is refused later by checkDiskFree.
  if (static_cast<double>(static_cast<int64_t>(static_cast<double>(info.Total) * 0.95)) <= kMinDiskBytes) {
    return Unexpected(errDiskTooSmall);
  }
  const std::string check = abs + "/.writable-check.tmp";
  // Creating a file is the real proof of write access, since a read-only mount does not show in
  // the mode bits. O_TRUNC without O_EXCL lets a probe file left behind be reused.
  int fd = ::open(check.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(SysErr("open", check));
  ::close(fd);
  (void)::unlink(check.c_str());
  return abs;
}

}  // namespace vorerero::cmd::fs
