/*
 * Gives each pair of volume and path its own reader-writer lock with a time limit, held in a map
 * and counted by its holders and waiters. lock adds the caller to the count under the map's mutex
 * and then waits without it; unlock frees the lock first, then takes the count back and erases the
 * entry at zero. lockInstance fixes the pair and an id for one operation and reports each outcome
 * to a dynamicTimeout. nsLockHold owns a lock that was obtained and releases it at the end of its
 * scope, unless TakeRelease has handed that duty on.
 */
#include "cmd/fs/ns_lock.h"

#include "cmd/errors/object_api_errors.h"
#include "cmd/etag.h"
#include "cmd/logger/logger.h"

namespace vorerero::cmd::fs {

bool timedRWLock::GetLock(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // wait_for returns the condition's last value, so a lock that comes free right at the deadline
  // is still taken, and a zero timeout is a single try.
  if (!cv_.wait_for(lock, timeout, [&] { return !writer_ && readers_ == 0; })) return false;
  writer_ = true;
  return true;
}

bool timedRWLock::GetRLock(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // Only an active writer blocks readers; one that is still waiting is not recorded, so new
  // readers go in ahead of it.
  if (!cv_.wait_for(lock, timeout, [&] { return !writer_; })) return false;
  ++readers_;
  return true;
}

void timedRWLock::Unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Wakes all waiters, since several readers may be able to go on at once and each waiter checks
  // its own condition again.
  cv_.notify_all();
}

void timedRWLock::RUnlock() {
  std::lock_guard lock(mu_);
  // An RUnlock without a reader leaves the count at 0.
  if (readers_ > 0) --readers_;
  cv_.notify_all();
}

bool nsLockMap::lock(const std::string& volume, const std::string& path, const std::string& /*source*/,
                     const std::string& /*opsID*/, bool readLock, std::chrono::nanoseconds timeout) {
  std::shared_ptr<timedRWLock> l;
  {
    std::unique_lock guard(lockMapMutex_);
    nsLock& entry = lockMap_[{volume, path}];
    if (!entry.lock) entry.lock = std::make_shared<timedRWLock>();
    // Counted before the wait, so that a holder's unlock cannot erase the entry under a waiter.
    // Otherwise the next caller would create a second lock for the same path, and two writers
    // could hold it together.
    ++entry.ref;
    l = entry.lock;
  }
  const bool ok = readLock ? l->GetRLock(timeout) : l->GetLock(timeout);
  if (ok) return true;
  std::unique_lock guard(lockMapMutex_);
  auto it = lockMap_.find({volume, path});
  // After a ForceUnlock the entry may be gone or belong to a newer lock; the pointer comparison
  // keeps this caller's count out of that one.
  if (it != lockMap_.end() && it->second.lock == l && --it->second.ref == 0) lockMap_.erase(it);
  return false;
}

void nsLockMap::unlock(const std::string& volume, const std::string& path, const std::string& /*opsID*/,
                       bool readLock) {
  std::shared_ptr<timedRWLock> l;
  {
    std::shared_lock guard(lockMapMutex_);
    auto it = lockMap_.find({volume, path});
    // No entry, as after a ForceUnlock, means nothing to release.
    if (it == lockMap_.end()) return;
    l = it->second.lock;
  }
  if (readLock) {
    l->RUnlock();
  } else {
    l->Unlock();
  }
  std::unique_lock guard(lockMapMutex_);
  auto it = lockMap_.find({volume, path});
  if (it == lockMap_.end()) return;
  if (it->second.ref == 0) {
    logger::LogIf(Context::Background(), errors::New("Namespace reference count cannot be 0"));
    return;
  }
  // With one holder and one waiter ref is 2; the holder's unlock leaves 1 and the entry stays, and
  // the waiter's own unlock later erases it.
  if (--it->second.ref == 0) lockMap_.erase(it);
}

bool nsLockMap::Lock(const std::string& volume, const std::string& path, const std::string& opsID,
                     std::chrono::nanoseconds timeout, std::source_location loc) {
  return lock(volume, path, getSource(loc), opsID, false, timeout);
}

bool nsLockMap::RLock(const std::string& volume, const std::string& path, const std::string& opsID,
                      std::chrono::nanoseconds timeout, std::source_location loc) {
  return lock(volume, path, getSource(loc), opsID, true, timeout);
}

void nsLockMap::Unlock(const std::string& volume, const std::string& path, const std::string& opsID) {
  unlock(volume, path, opsID, false);
}

void nsLockMap::RUnlock(const std::string& volume, const std::string& path, const std::string& opsID) {
  unlock(volume, path, opsID, true);
}

// Removes the entry whatever its count, without signalling the lock itself. The next caller gets a
// fresh, free lock even if an earlier holder has not unlocked, while callers already waiting stay
// on the old one.
void nsLockMap::ForceUnlock(const std::string& volume, const std::string& path) {
  std::unique_lock guard(lockMapMutex_);
  lockMap_.erase({volume, path});
}

size_t nsLockMap::size() const {
  std::shared_lock guard(lockMapMutex_);
  return lockMap_.size();
}

std::string getSource(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.empty()) file = ".";
  // The function name without its namespaces and signature.
  std::string_view fn = loc.function_name();
  // The parameter list goes first, as it may hold "::" or spaces of its own. "Error
  // ns::T::Put(int)" becomes "Error ns::T::Put", then "Put"; for "int main()" it is the cut at the
  // space that leaves "main".
  if (size_t paren = fn.find('('); paren != std::string_view::npos) fn = fn.substr(0, paren);
  if (size_t colon = fn.rfind("::"); colon != std::string_view::npos) fn.remove_prefix(colon + 2);
  if (size_t space = fn.rfind(' '); space != std::string_view::npos) fn.remove_prefix(space + 1);
  return fmt::format("[{}:{}:{}()]", file, loc.line(), fn);
}

lockInstance::lockInstance(nsLockMap& ns, std::string volume, std::string path)
    : ns_(&ns), volume_(std::move(volume)), path_(std::move(path)), opsID_(mustGetUUID()) {}

// On a timeout nothing is held, so the caller must not unlock. On success the timeout is told how
// long the wait took.
Error lockInstance::get(dynamicTimeout& timeout, bool readLock, const std::source_location& loc) {
  const auto start = std::chrono::steady_clock::now();
  if (!ns_->lock(volume_, path_, getSource(loc), opsID_, readLock, timeout.Timeout())) {
    timeout.LogFailure();
    return OperationTimedOut{.Path = path_};
  }
  timeout.LogSuccess(std::chrono::steady_clock::now() - start);
  return {};
}

Error lockInstance::GetLock(dynamicTimeout& timeout, std::source_location loc) { return get(timeout, false, loc); }
Error lockInstance::GetRLock(dynamicTimeout& timeout, std::source_location loc) { return get(timeout, true, loc); }
void lockInstance::Unlock() { ns_->unlock(volume_, path_, opsID_, false); }
void lockInstance::RUnlock() { ns_->unlock(volume_, path_, opsID_, true); }

nsLockHold& nsLockHold::operator=(nsLockHold&& o) noexcept {
  if (this != &o) {
    // Unlocks what this hold had before it takes over the other's lock; the move leaves o empty,
    // so only one of the two will unlock.
    Release();
    inst_ = std::move(o.inst_);
    readLock_ = o.readLock_;
  }
  return *this;
}

void nsLockHold::Release() {
  if (!inst_) return;
  // inst_ is emptied before the unlock, so a later Release or the destructor finds nothing to do.
  auto inst = std::move(inst_);
  inst_.reset();
  if (readLock_) {
    inst->RUnlock();
  } else {
    inst->Unlock();
  }
}

// Hands the unlock over to the returned function, which must be called exactly once: the hold no
// longer does it. An empty hold gives a function that does nothing.
std::function<void()> nsLockHold::TakeRelease() {
  auto inst = std::move(inst_);
  inst_.reset();
  if (!inst) return [] {};
  const bool readLock = readLock_;
  // Captures copies, not this, so the function still works after the hold is gone.
  return [inst, readLock] {
    if (readLock) {
      inst->RUnlock();
    } else {
      inst->Unlock();
    }
  };
}

Result<nsLockHold> takeNSLock(nsLockMap& ns, const std::string& volume, const std::string& path, bool readLock,
                              dynamicTimeout& timeout, std::source_location loc) {
  auto inst = std::make_shared<lockInstance>(ns, volume, path);
  Error err = readLock ? inst->GetRLock(timeout, loc) : inst->GetLock(timeout, loc);
  if (err) return Unexpected(err);
  return nsLockHold(std::move(inst), readLock);
}

}  // namespace vorerero::cmd::fs
