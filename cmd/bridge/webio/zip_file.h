// A zip archive written to a private temporary file (libarchive): Deflate
// entries with their modification times and sizes, zip64 where the sizes,
// offsets or the entry count need it. The file has no name (it is gone
// with the object, on every way out), so a download can send it whole,
// with its length, only once every entry is in, without holding it in
// memory.
// Thread safety: one thread at a time.
#pragma once

#include <archive.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/file_range.h"
#include "pkg/base/io.h"

namespace vorerero::bridge::webio {

// The failure of an archive that outgrew its limit.
extern const Error errZipTooLarge;

class zipFile {
 public:
  // An empty archive in a file of dir (mode 0600) that may grow to
  // maxBytes.
  static Result<std::unique_ptr<zipFile>> Create(const std::string& dir, int64_t maxBytes);
  ~zipFile();
  zipFile(const zipFile&) = delete;
  zipFile& operator=(const zipFile&) = delete;

  // Adds a file entry holding size bytes of data, or, for a name ending in
  // "/", a folder entry (size 0, data unread).
  // REQUIRES: Finish not called.
  Error Add(const std::string& name, std::chrono::system_clock::time_point modTime, int64_t size, io::Reader& data);

  // Writes the central directory; the whole archive as a range of the file,
  // which stays open with this object.
  Result<io::FileRange> Finish();

 private:
  zipFile(int fd, int64_t maxBytes);
  static la_ssize_t writeOut(struct archive* a, void* self, const void* buf, size_t n);
  Error failure(const char* what);

  int fd_;
  int64_t maxBytes_;
  int64_t written_ = 0;
  bool tooLarge_ = false;
  struct archive* archive_;
};

}  // namespace vorerero::bridge::webio
