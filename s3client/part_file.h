// partFile: the file a download to a local file writes before it takes the
// target's name. It is opened for appending (created with 0600), locked
// exclusively so no second download writes into it, and removed by its
// destructor unless Keep was called.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/io.h"

namespace s3client {

class partFile final : public vorerero::io::Writer {
 public:
  // Fails at once when another download holds the lock.
  static vorerero::Result<std::unique_ptr<partFile>> Open(const std::string& path);
  ~partFile() override;
  partFile(const partFile&) = delete;
  partFile& operator=(const partFile&) = delete;

  vorerero::Error Write(std::span<const char> data) override;
  vorerero::Result<int64_t> Size() const;
  // Renames the file to target while the lock is still held (a download
  // that opened the old name in between would append to the target), then
  // closes it. A failed rename or close keeps the file where it is.
  vorerero::Error RenameAndClose(const std::string& target);
  const std::string& Name() const { return name_; }

 private:
  partFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
  bool keep_ = false;
};

// The part file's name for a target and an ETag: each "/", "\" and ":" of
// the ETag becomes "_", so the part file stays in the target's directory.
std::string partFileName(const std::string& target, const std::string& etag);

}  // namespace s3client
