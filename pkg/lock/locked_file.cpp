/*
 * Wraps a file descriptor in a movable owner and opens files under flock. An opening runs in a
 * loop: open the path, wait for or try the lock, then compare the handle with what the path names
 * now, and start again if they differ. System calls that a signal may interrupt are mostly
 * repeated, and failures carry the operation and the file's name. A shared read lock can be held
 * by several holders through a count, and the last one to close releases it.
 */
#include "pkg/lock/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/lock/path_error.h"

namespace vorerero::lock {

const Error ErrAlreadyLocked = errors::New("file already locked");
const Error ErrInvalid = errors::New("invalid argument");

// The result is dropped here; a caller who needs to know whether the close failed must call Close
// first.
File::~File() { (void)Close(); }

// The source gives up the descriptor, or both objects would close the same number.
File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

Result<size_t> File::Read(std::span<char> buf) {
  // Answered without a system call; for a buffer with room, 0 means the end of the file.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(SysErr("read", name_));
  }
}

// Uses pread, which leaves the file position alone, and repeats after short reads. With a 100-byte
// buffer and 60 bytes delivered, the next call asks for 40 at off + 60.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t off) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysErr("read", name_));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Error File::Write(std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", name_);
    }
    // A write may take only part of the data; the rest goes out in the next round. After a failure
    // the part already written stays in the file.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Error File::WriteAt(std::span<const char> data, int64_t off) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", name_);
    }
    data = data.subspan(static_cast<size_t>(n));
    off += n;
  }
  return {};
}

Result<int64_t> File::Seek(int64_t off, int whence) {
  off_t r = ::lseek(fd_, off, whence);
  if (r < 0) return Unexpected(SysErr("seek", name_));
  return static_cast<int64_t>(r);
}

Error File::Truncate(int64_t size) {
  for (;;) {
    if (::ftruncate(fd_, size) == 0) return {};
    if (errno != EINTR) return SysErr("truncate", name_);
  }
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Unexpected(SysErr("stat", name_));
  return st;
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return SysErr("sync", name_);
  return {};
}

Error File::Rewrite(std::string_view data, bool sync) {
  // Skipped for empty data because fallocate rejects a length of 0; the cut below then empties the
  // file.
  if (!data.empty()) {
    int r = ::fallocate(fd_, 0, 0, static_cast<off_t>(data.size()));
    // A file system that cannot reserve space is no failure; the write then simply goes ahead
    // without the reservation.
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return SysErr("allocate", name_);
  }
  if (Error err = WriteAt(std::span<const char>(data.data(), data.size()), 0)) return err;
  // Cutting comes after writing: replacing 10 bytes with 4 overwrites offsets 0 to 3, then drops
  // the 6 old bytes behind them.
  if (Error err = Truncate(static_cast<int64_t>(data.size()))) return err;
  return sync ? Sync() : Error();
}

Error File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the system call, so a second Close or the destructor returns at the check above
  // and cannot close a number that has since been reused.
  fd_ = -1;
  // The descriptor is gone whatever close reports; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return SysErr("close", name_);
  return {};
}

namespace {

// Compares the whole value, so one extra bit is enough to be refused. O_TRUNC, for instance, would
// empty the file before its lock is held.
bool supportedFlag(int flag) {
  switch (flag) {
    case O_RDONLY:
    case O_WRONLY:
    case O_RDWR:
    case O_RDWR | O_CREAT:
    case O_WRONLY | O_CREAT:
    case O_WRONLY | O_CREAT | O_APPEND:
      return true;
    default:
      return false;
  }
}

enum class Wait { kBlock, kFailAtOnce };

Error lockFile(const File& f, bool exclusive, Wait wait) {
  int op = exclusive ? LOCK_EX : LOCK_SH;
  if (wait == Wait::kFailAtOnce) op |= LOCK_NB;
  for (;;) {
    if (::flock(f.Fd(), op) == 0) return {};
    if (errno == EINTR) continue;
    // Arises only with LOCK_NB; a blocking call waits instead.
    if (errno == EWOULDBLOCK) return ErrAlreadyLocked;
    return SysErr("lock", f.Name());
  }
}

// After the grant the handle must still be the file the path names: a
// holder before us may have removed or replaced it.
Result<bool> stillThePathsFile(const File& f) {
  auto fst = f.Stat();
  if (!fst) return Unexpected(fst.error());
  struct stat pst {};
  if (::stat(f.Name().c_str(), &pst) != 0) {
    if (errno == ENOENT) return false;
    return Unexpected(SysErr("stat", f.Name()));
  }
  // Device and inode together identify a file, whatever names it has.
  return fst->st_dev == pst.st_dev && fst->st_ino == pst.st_ino;
}

Result<LockedFile> lockedOpenFile(const std::string& path, int flag, mode_t perm, Wait wait) {
  const bool exclusive = flag != O_RDONLY;
  for (;;) {
    VORERERO_TRY(auto f, Open(path, flag, perm));
    if (Error err = lockFile(f, exclusive, wait)) return Unexpected(err);
    VORERERO_TRY(auto same, stillThePathsFile(f));
    if (!same) {
      // Gone or replaced while we waited: open what the path names now
      // (without the create flag a removed file is then "not found").
      continue;
    }
    VORERERO_TRY(auto st, f.Stat());
    // Needed for read-only opens, which the system grants on a directory.
    if (S_ISDIR(st.st_mode)) return Unexpected(SysErr("open", path, EISDIR));
    return LockedFile(std::move(f));
  }
}

}  // namespace

Result<File> Open(const std::string& path, int flag, mode_t perm) {
  if (path.empty()) return Unexpected(SysErr("open", path, ENOENT));
  // The system call would stop at the NUL and open a different, shorter name.
  if (Error err = CheckNoNUL("open", path)) return Unexpected(err);
  if (!supportedFlag(flag)) return Unexpected(errors::Errorf("Unsupported flag ({})", flag));
  for (;;) {
    // Without O_CLOEXEC a program started by this process would inherit the descriptor and could
    // keep the lock alive after our close.
    int fd = ::open(path.c_str(), flag | O_CLOEXEC, perm);
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return Unexpected(SysErr("open", path));
  }
}

Result<LockedFile> LockedOpenFile(const std::string& path, int flag, mode_t perm) {
  return lockedOpenFile(path, flag, perm, Wait::kBlock);
}

Result<LockedFile> TryLockedOpenFile(const std::string& path, int flag, mode_t perm) {
  return lockedOpenFile(path, flag, perm, Wait::kFailAtOnce);
}

bool RLockedFile::IsClosed() const {
  std::lock_guard lock(mutex_);
  return refs_ == 0;
}

void RLockedFile::IncLockRef() {
  std::lock_guard lock(mutex_);
  ++refs_;
}

Error RLockedFile::Close() {
  std::lock_guard lock(mutex_);
  if (refs_ == 0) return ErrInvalid;
  // With two holders the first close only lowers the count to 1; the second reaches 0 and gets the
  // result of the real close.
  if (--refs_ > 0) return {};
  return file_.Close();
}

Result<std::shared_ptr<RLockedFile>> RLockedOpenFile(const std::string& path) {
  // The mode has no effect, since a read-only open creates no file.
  VORERERO_TRY(auto f, LockedOpenFile(path, O_RDONLY, 0666));
  return std::make_shared<RLockedFile>(std::move(f));
}

}  // namespace vorerero::lock
