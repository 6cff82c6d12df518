#include "s3client/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace s3client {

namespace {
using vorerero::Unexpected;
namespace errors = vorerero::errors;
}  // namespace

vorerero::Result<std::unique_ptr<partFile>> partFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);  // the file is the other download's: left alone
    if (e == EWOULDBLOCK) return Unexpected(errors::Errorf("{}: another download to this file is running", path));
    return Unexpected(errors::Errorf("lock {}: {}", path, std::strerror(e)));
  }
  // A download that finished between the open and the lock renamed the file
  // to its target: this lock holds the target, and the name is no longer
  // this call's to fill or remove.
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    ::close(fd);
    return Unexpected(errors::Errorf("{}: another download to this file is running", path));
  }
  return std::unique_ptr<partFile>(new partFile(fd, path));
}

partFile::~partFile() {
  if (fd_ < 0) return;
  if (!keep_) ::unlink(name_.c_str());  // while the lock is still held
  ::close(fd_);
}

vorerero::Error partFile::Write(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("write {}: {}", name_, std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

vorerero::Result<int64_t> partFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Unexpected(errors::Errorf("stat {}: {}", name_, std::strerror(errno)));
  return static_cast<int64_t>(st.st_size);
}

vorerero::Error partFile::RenameAndClose(const std::string& target) {
  keep_ = true;
  vorerero::Error err;
  if (std::rename(name_.c_str(), target.c_str()) != 0) {
    err = errors::Errorf("rename {} {}: {}", name_, target, std::strerror(errno));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !err) err = errors::Errorf("close {}: {}", target, std::strerror(errno));
  return err;
}

std::string partFileName(const std::string& target, const std::string& etag) {
  std::string safe = etag;
  for (char& c : safe) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return target + safe + ".part.dezod";
}

}  // namespace s3client
