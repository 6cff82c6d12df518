/*
 * Holds three replaceable task factories behind one reader-writer lock: registration swaps one in
 * under the exclusive lock, and the getters return a copy under the shared lock, so callers run a
 * factory with no lock held.
 */
#include "internal/synceng/task_hooks.h"

#include <mutex>
#include <shared_mutex>

namespace vorerero::synceng {

namespace {

std::shared_mutex hooksLock;  // guards the three factories
// Empty until registered; invoking an empty std::function throws std::bad_function_call, so the
// sync worker tests its copy first.
CopySegmentInstanceTaskProvider copyProvider;
DeleteSegmentInstanceTaskProvider deleteInstanceProvider;
DeleteUnusedUpstreamBucketsProvider unusedBucketsProvider;

}  // namespace

void RegisterCopySegmentInstanceTaskProvider(CopySegmentInstanceTaskProvider provider) {
  std::unique_lock lock(hooksLock);
  copyProvider = std::move(provider);
}

void RegisterDeleteSegmentInstanceTaskProvider(DeleteSegmentInstanceTaskProvider provider) {
  std::unique_lock lock(hooksLock);
  deleteInstanceProvider = std::move(provider);
}

void RegisterDeleteUnusedUpstreamBucketsProvider(DeleteUnusedUpstreamBucketsProvider provider) {
  std::unique_lock lock(hooksLock);
  unusedBucketsProvider = std::move(provider);
}

// By value, not by reference: a registration that comes later cannot change the factory a caller
// already holds.
CopySegmentInstanceTaskProvider copySegmentInstanceTaskProvider() {
  std::shared_lock lock(hooksLock);
  return copyProvider;
}

DeleteSegmentInstanceTaskProvider deleteSegmentInstanceTaskProvider() {
  std::shared_lock lock(hooksLock);
  return deleteInstanceProvider;
}

DeleteUnusedUpstreamBucketsProvider deleteUnusedUpstreamBucketsProvider() {
  std::shared_lock lock(hooksLock);
  return unusedBucketsProvider;
}

}  // namespace vorerero::synceng
