// One JSON record per file, read and rewritten in place through a handle
// the caller keeps open (and locked): the filesystem store's metadata files.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>

#include "pkg/base/error.h"

namespace vorerero::cmd {

// A file read and written at offsets. Thread safety: the caller's lock.
class SeekableFile {
 public:
  virtual ~SeekableFile() = default;
  virtual Result<int64_t> Size() = 0;
  // Reserves disk space for size bytes without changing the content, so
  // that a later write within that size cannot run out of space.
  virtual Error Allocate(int64_t size) = 0;
  // Reads up to buf.size() bytes at off; 0 at the end of the file.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t off) = 0;
  virtual Error WriteAt(std::span<const char> data, int64_t off) = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual Error Sync() = 0;
};

// A SeekableFile over a POSIX descriptor it does not own.
class FDFile final : public SeekableFile {
 public:
  explicit FDFile(int fd) : fd_(fd) {}
  Result<int64_t> Size() override;
  Error Allocate(int64_t size) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  Error WriteAt(std::span<const char> data, int64_t off) override;
  Error Truncate(int64_t size) override;
  Error Sync() override;

 private:
  int fd_;
};

// Decodes the first JSON value of the file into record; bytes after it are
// ignored (a shorter record saved over a longer one leaves them until the
// truncate). A read or decode error is returned and record is unchanged.
Error jsonLoad(SeekableFile& f, nlohmann::json& record);

// Writes record as compact JSON: the space is reserved first, then the
// bytes overwrite the file from offset 0, the file is cut to their length
// and synced. The old record stays readable until the new one is written
// over it, so a failure before the write (encoding, space) changes nothing
// and a failure after it leaves the new record followed by old bytes that
// jsonLoad skips. Returns the first error.
Error jsonSave(SeekableFile& f, const nlohmann::json& record);

}  // namespace vorerero::cmd
