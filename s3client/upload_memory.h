// The memory that single uploads may hold while they hash a body before
// sending it. One upload holds at most kMaxSingleUploadBuffer bytes; all
// uploads of the process together at most the budget. An upload that would
// go past either bound hashes its body into a private temporary file
// instead, so many concurrent uploads cannot exhaust memory.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>

namespace s3client {

inline constexpr int64_t kMaxSingleUploadBuffer = int64_t{128} << 20;
inline constexpr int64_t kDefaultUploadMemoryBudget = int64_t{512} << 20;

void SetUploadMemoryBudget(int64_t bytes);
int64_t UploadMemoryBudget();
// Bytes held by uploads in progress.
int64_t UploadMemoryInUse();

// A share of the budget, released when destroyed.
class uploadMemoryGrant {
 public:
  // Takes n bytes when they fit; Granted() tells.
  explicit uploadMemoryGrant(int64_t n);
  ~uploadMemoryGrant();
  uploadMemoryGrant(const uploadMemoryGrant&) = delete;
  uploadMemoryGrant& operator=(const uploadMemoryGrant&) = delete;
  bool Granted() const { return granted_; }

 private:
  int64_t n_;
  bool granted_ = false;
};

}  // namespace s3client
