// fsIOPool: the store's metadata-file handles. Every reader of a path
// shares one shared-locked handle, counted, closed when the last reader
// leaves; writers open their own handle under an exclusive lock.
//
// Thread safety: all operations are safe from any thread; the pool's mutex
// is never held while waiting for a file lock. Readers of a pooled handle
// read at offsets only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/lock/locked_file.h"

namespace vorerero::cmd::fs {

class fsIOPool {
 public:
  // The path's shared handle, with one more reader. "file not found",
  // "file access denied", "not of regular file type".
  Result<std::shared_ptr<lock::RLockedFile>> Open(const std::string& path);
  // One reader of the path less. REQUIRES: paired with a successful Open.
  Error Close(const std::string& path);
  // An existing file, read-write, exclusive (waits).
  Result<lock::LockedFile> Write(const std::string& path);
  // The file, made with its parents when missing (never truncated),
  // read-write, exclusive (waits).
  // sync false: neither the new file's name nor its directories are made
  // durable.
  Result<lock::LockedFile> Create(const std::string& path, bool sync = true);

  // Paths with readers.
  size_t size() const;

 private:
  // REQUIRES: mu_ held.
  std::shared_ptr<lock::RLockedFile> lookupToRead(const std::string& path);

  mutable std::mutex mu_;  // guards readersMap_
  std::map<std::string, std::shared_ptr<lock::RLockedFile>> readersMap_;
};

// A pooled reader given back to the pool when it goes out of scope.
class pooledReader {
 public:
  pooledReader() = default;
  pooledReader(fsIOPool* pool, std::string path, std::shared_ptr<lock::RLockedFile> file)
      : pool_(pool), path_(std::move(path)), file_(std::move(file)) {}
  pooledReader(pooledReader&& o) noexcept { *this = std::move(o); }
  pooledReader& operator=(pooledReader&& o) noexcept;
  ~pooledReader() { Release(); }

  explicit operator bool() const { return file_ != nullptr; }
  const lock::LockedFile& File() const { return file_->Locked(); }
  void Release();

 private:
  fsIOPool* pool_ = nullptr;
  std::string path_;
  std::shared_ptr<lock::RLockedFile> file_;
};

// Opens path through the pool into a pooledReader.
Result<pooledReader> openPooled(fsIOPool& pool, const std::string& path);

}  // namespace vorerero::cmd::fs
