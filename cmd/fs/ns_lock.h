// Namespace locks: named reader-writer locks on (volume, path) with
// time-outs, made on first use, counted, and dropped when nobody holds or
// waits for them. Names are exact texts without hierarchy: (bucket, "")
// does not exclude (bucket, object).
//
// Thread safety: all operations are safe from any thread. The map's mutex
// is never held while waiting for a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <utility>

#include "cmd/fs/dynamic_timeout.h"
#include "pkg/base/error.h"

namespace vorerero::cmd::fs {

// A reader-writer lock whose acquisitions give up after a time-out.
class timedRWLock {
 public:
  // True when acquired within timeout.
  bool GetLock(std::chrono::nanoseconds timeout);
  bool GetRLock(std::chrono::nanoseconds timeout);
  void Unlock();
  void RUnlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool writer_ = false;
  int64_t readers_ = 0;
};

class nsLockMap {
 public:
  // Waits up to timeout for the lock of (volume, path); true when granted.
  bool lock(const std::string& volume, const std::string& path, const std::string& source, const std::string& opsID,
            bool readLock, std::chrono::nanoseconds timeout);
  // Releases a lock this caller holds; nothing for a name without entry.
  void unlock(const std::string& volume, const std::string& path, const std::string& opsID, bool readLock);

  bool Lock(const std::string& volume, const std::string& path, const std::string& opsID,
            std::chrono::nanoseconds timeout, std::source_location loc = std::source_location::current());
  bool RLock(const std::string& volume, const std::string& path, const std::string& opsID,
             std::chrono::nanoseconds timeout, std::source_location loc = std::source_location::current());
  void Unlock(const std::string& volume, const std::string& path, const std::string& opsID);
  void RUnlock(const std::string& volume, const std::string& path, const std::string& opsID);
  // Forgets the entry without releasing it.
  void ForceUnlock(const std::string& volume, const std::string& path);

  // Entries in use (held or waited for).
  size_t size() const;

 private:
  struct nsLock {
    std::shared_ptr<timedRWLock> lock;
    uint64_t ref = 0;
  };
  using nsParam = std::pair<std::string, std::string>;

  mutable std::shared_mutex lockMapMutex_;  // guards lockMap_ and every ref
  std::map<nsParam, nsLock> lockMap_;
};

// "[file:line:function()]" of loc, for diagnostics.
std::string getSource(const std::source_location& loc);

// One lock request of a store operation, with a fresh operation id.
class lockInstance {
 public:
  lockInstance(nsLockMap& ns, std::string volume, std::string path);

  // OperationTimedOut{path} when not granted within the time-out's
  // current value; every outcome is reported to the time-out.
  Error GetLock(dynamicTimeout& timeout, std::source_location loc = std::source_location::current());
  Error GetRLock(dynamicTimeout& timeout, std::source_location loc = std::source_location::current());
  void Unlock();
  void RUnlock();

  const std::string& Path() const { return path_; }

 private:
  Error get(dynamicTimeout& timeout, bool readLock, const std::source_location& loc);

  nsLockMap* ns_;
  std::string volume_;
  std::string path_;
  std::string opsID_;
};

// Holds a granted namespace lock until destroyed or released; the release
// can be handed on (to an object reader) with TakeRelease.
class nsLockHold {
 public:
  nsLockHold() = default;
  nsLockHold(std::shared_ptr<lockInstance> inst, bool readLock) : inst_(std::move(inst)), readLock_(readLock) {}
  nsLockHold(nsLockHold&& o) noexcept { *this = std::move(o); }
  nsLockHold& operator=(nsLockHold&& o) noexcept;
  ~nsLockHold() { Release(); }

  void Release();
  // The release as a function to call once; this hold no longer releases.
  std::function<void()> TakeRelease();

 private:
  std::shared_ptr<lockInstance> inst_;
  bool readLock_ = false;
};

// Takes the lock of (volume, path) with the time-out; the hold, or
// OperationTimedOut.
Result<nsLockHold> takeNSLock(nsLockMap& ns, const std::string& volume, const std::string& path, bool readLock,
                              dynamicTimeout& timeout, std::source_location loc = std::source_location::current());

}  // namespace vorerero::cmd::fs
