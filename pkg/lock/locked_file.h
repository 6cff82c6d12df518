// Files opened together with an operating-system lock, shared or
// exclusive, waiting or failing at once.
//
// The lock is flock(2) on the whole file: it belongs to the open file
// description, so two opens conflict even inside one process (classic
// fcntl locks would not, and they drop on any close of the file), and it is
// released when the file is closed. A lock is granted on the file that the
// path names at that moment: when the path was replaced or removed while
// the caller waited, the open starts again on what the path names now.
//
// Thread safety: a File is used by one task at a time, except ReadAt,
// which any number of tasks may call at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace vorerero::lock {

// Another open of the file holds a conflicting lock (only the operations
// that fail at once return it).
extern const Error ErrAlreadyLocked;
// "invalid argument": a close of an RLockedFile that no holder holds.
extern const Error ErrInvalid;

// An open system file. Reads and writes go through the file position,
// ReadAt and WriteAt at explicit offsets.
class File : public io::ReadCloser, public io::Writer {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  Result<size_t> Read(std::span<char> buf) override;
  // Up to buf.size() bytes at off; fewer only at the end of the file.
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) const;
  Error Write(std::span<const char> data) override;
  Error WriteAt(std::span<const char> data, int64_t off);
  Result<int64_t> Seek(int64_t off, int whence);
  Error Truncate(int64_t size);
  Result<struct stat> Stat() const;
  // Everything written is on the disk, data and metadata.
  Error Sync();
  // Replaces the whole content with data in place: the space is reserved
  // first, then data overwrites the file from offset 0, the file is cut to
  // its length and synced. A failure before the write changes nothing.
  // REQUIRES: opened for writing, without O_APPEND.
  Error Rewrite(std::string_view data, bool sync = true);
  // Closing twice is harmless.
  Error Close() override;

 private:
  int fd_ = -1;
  std::string name_;
};

// A File held under the lock its opening took; closing releases it.
class LockedFile : public File {
 public:
  LockedFile() = default;
  explicit LockedFile(File f) : File(std::move(f)) {}
};

// Opens path with one of the flag sets O_RDONLY, O_WRONLY, O_RDWR,
// O_RDWR|O_CREAT, O_WRONLY|O_CREAT, O_WRONLY|O_CREAT|O_APPEND (never
// truncating); any other set fails with "Unsupported flag (N)". An empty
// path is ENOENT, a path with a NUL byte EINVAL.
Result<File> Open(const std::string& path, int flag, mode_t perm);

// Read-only opens take a shared lock, all others an exclusive one; these
// wait until the lock is granted. A directory fails with EISDIR.
Result<LockedFile> LockedOpenFile(const std::string& path, int flag, mode_t perm);
// The same, failing at once with ErrAlreadyLocked on a conflict.
Result<LockedFile> TryLockedOpenFile(const std::string& path, int flag, mode_t perm);

// A read-only, shared-locked file with a count of holders: 1 after the
// open; the file is closed when the count falls to 0.
class RLockedFile {
 public:
  explicit RLockedFile(LockedFile f) : file_(std::move(f)) {}

  bool IsClosed() const;
  void IncLockRef();
  // One holder less; the last one closes the file. ErrInvalid when no
  // holder is left, and nothing changes.
  Error Close();

  // REQUIRES: the caller is a holder.
  const LockedFile& Locked() const { return file_; }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) const { return file_.ReadAt(buf, off); }
  Result<struct stat> Stat() const { return file_.Stat(); }
  const std::string& Name() const { return file_.Name(); }

 private:
  mutable std::mutex mutex_;  // guards refs_ and the closing of file_
  int64_t refs_ = 1;
  LockedFile file_;
};

// Opens path read-only under a shared lock (waits).
Result<std::shared_ptr<RLockedFile>> RLockedOpenFile(const std::string& path);

}  // namespace vorerero::lock
