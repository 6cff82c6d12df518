/*
 * Gives uploads a local file through one descriptor, and classifies the readers that callers pass
 * in. Read and Seek work on the descriptor's own offset, while ReadAt goes through pread and
 * leaves that offset alone. Failed system calls come back as errors with the system's reason.
 */
#include "s3client/upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "s3client/object.h"

namespace s3client {

namespace {
using vorerero::Unexpected;
namespace errors = vorerero::errors;
}  // namespace

Result<std::unique_ptr<uploadFile>> uploadFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<uploadFile>(new uploadFile(fd, path));
}

uploadFile::~uploadFile() { ::close(fd_); }

Result<size_t> uploadFile::Read(std::span<char> buf) {
  // A signal that arrives before any byte is read ends the call with EINTR, so it is tried again.
  // Short counts are passed on, and 0 means end of file.
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(errors::Errorf("read {}: {}", name_, std::strerror(errno)));
  }
}

Result<size_t> uploadFile::ReadAt(std::span<char> buf, int64_t off) {
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Unexpected(errors::Errorf("read {}: {}", name_, std::strerror(errno)));
  }
}

Result<int64_t> uploadFile::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return Unexpected(errors::Errorf("seek {}: {}", name_, std::strerror(errno)));
  return static_cast<int64_t>(pos);
}

Result<int64_t> uploadFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Unexpected(errors::Errorf("stat {}: {}", name_, std::strerror(errno)));
  return static_cast<int64_t>(st.st_size);
}

// The name check comes first because an uploadFile is a ReaderAt by type; standard streams may be
// pipes, where pread fails. A null reader fails both casts and gives false.
bool isReadAt(vorerero::io::Reader* reader) {
  if (auto* f = dynamic_cast<uploadFile*>(reader)) {
    const std::string& name = f->Name();
    return name != "/dev/stdin" && name != "/dev/stdout" && name != "/dev/stderr";
  }
  return dynamic_cast<vorerero::io::ReaderAt*>(reader) != nullptr;
}

bool isObject(vorerero::io::Reader* reader) { return dynamic_cast<Object*>(reader) != nullptr; }

}  // namespace s3client
