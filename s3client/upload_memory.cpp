/*
 * Keeps one process-wide count of the bytes that uploads hold, which grants raise when built and
 * lower when destroyed.
 */
#include "s3client/upload_memory.h"

#include <atomic>

namespace s3client {

namespace {
std::atomic<int64_t> budget{kDefaultUploadMemoryBudget};
std::atomic<int64_t> inUse{0};
}  // namespace

void SetUploadMemoryBudget(int64_t bytes) { budget.store(bytes); }
int64_t UploadMemoryBudget() { return budget.load(); }
int64_t UploadMemoryInUse() { return inUse.load(); }

uploadMemoryGrant::uploadMemoryGrant(int64_t n) : n_(n) {
  if (n < 0 || n > kMaxSingleUploadBuffer) return;
  int64_t current = inUse.load();
  while (current + n <= budget.load()) {
    // A failed exchange reloads current, so the budget is checked again before the next try.
    if (inUse.compare_exchange_weak(current, current + n)) {
      granted_ = true;
      return;
    }
  }
}

uploadMemoryGrant::~uploadMemoryGrant() {
  if (granted_) inUse.fetch_sub(n_);
}

}  // namespace s3client
