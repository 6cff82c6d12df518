// uploadFile: a local file opened for an upload. It reads as a stream,
// answers positioned reads (safe from several threads at once, as pread is)
// and seeks; the file is closed when the object goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/io.h"
#include "pkg/base/reader_at.h"
#include "s3client/utils.h"

namespace s3client {

class uploadFile final : public vorerero::io::Reader, public vorerero::io::ReaderAt, public Seeker {
 public:
  // The open error carries the path and the system's reason.
  static Result<std::unique_ptr<uploadFile>> Open(const std::string& path);
  ~uploadFile() override;
  uploadFile(const uploadFile&) = delete;
  uploadFile& operator=(const uploadFile&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<int64_t> Size() const;
  const std::string& Name() const { return name_; }

 private:
  uploadFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// True when the reader offers positioned reads (io::ReaderAt); an open
// uploadFile of a standard stream ("/dev/stdin", ...) never does.
bool isReadAt(vorerero::io::Reader* reader);
// True for the library's own object reader (Object), which offers positioned
// reads but is never read by section or in parallel.
bool isObject(vorerero::io::Reader* reader);

}  // namespace s3client
