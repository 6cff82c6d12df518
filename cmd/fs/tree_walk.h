// Listing walks: a task visits a directory tree in sorted order and streams
// entry names through a bounded channel, so that a listing page takes what
// it needs and parks the walk for the next page in the walk pool.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/fs/task_group.h"
#include "pkg/base/chan.h"
#include "pkg/base/context.h"

namespace vorerero::cmd::fs {

// The key a walk is parked under: equal when all four fields are.
struct listParams {
  std::string bucket;
  bool recursive = false;
  std::string marker;
  std::string prefix;
  friend auto operator<=>(const listParams&, const listParams&) = default;
};

// One message of a walk. end: the last entry of the whole walk.
struct treeWalkResult {
  std::string entry;
  Error err;
  bool end = false;
};

using treeWalkChan = Chan<treeWalkResult>;

// (bucket, directory, entry-name filter) -> names sorted in byte order,
// directories ending in "/", and the delay flag: true when the walk must
// apply the leaf test itself, name by name.
struct listDirResult {
  std::vector<std::string> entries;
  bool delayIsLeaf = false;
};
using ListDirFunc = std::function<listDirResult(const std::string& bucket, const std::string& dir,
                                                const std::string& entryPrefixMatch)>;
// (bucket, entry path) -> true when the entry is reported, not entered.
using IsLeafFunc = std::function<bool(const std::string& bucket, const std::string& entry)>;
// (bucket, entry path ending in "/") -> true for a directory that is itself
// a listable element.
using IsLeafDirFunc = std::function<bool(const std::string& bucket, const std::string& entry)>;

// A running walk: its results and the switch that ends it.
struct treeWalk {
  std::shared_ptr<treeWalkChan> resultCh;
  Context endCtx;      // done once the walk is to end
  CancelFunc endWalk;  // ends it
};

// Starts a walk of bucket below prefix, after marker, on a thread of tasks;
// the channel (room for 1000) is closed when the walk is done or ended.
// endCtx ending stops it at its next send.
std::shared_ptr<treeWalkChan> startTreeWalk(taskGroup& tasks, const std::string& bucket, const std::string& prefix,
                                            const std::string& marker, bool recursive, ListDirFunc listDir,
                                            IsLeafFunc isLeaf, IsLeafDirFunc isLeafDir, Context endCtx);

// What a directory lister hands the walk: names sorted, filtered by the
// exact byte prefix filter, and the leaf test applied unless it can wait.
listDirResult filterListEntries(const std::string& bucket, const std::string& prefixDir,
                                std::vector<std::string> entries, const std::string& prefixEntry,
                                const IsLeafFunc& isLeaf);
// Drops names from both ends of the sorted list that do not begin with
// the filter (exact bytes).
std::vector<std::string> filterMatchingPrefix(std::vector<std::string> entries, const std::string& prefixEntry);
// False when some neighbours a, b have a position where a holds a byte
// below "/" and b holds "/": the leaf test then changes the order.
bool delayIsLeafCheck(const std::vector<std::string>& entries);

// Parked walks, handed out oldest first per key; a walk parked longer
// than the time-out is ended. Stop (or destruction) ends every parked walk.
// Thread safety: all operations are safe from any thread.
class treeWalkPool {
 public:
  explicit treeWalkPool(std::chrono::nanoseconds timeOut);
  ~treeWalkPool();
  treeWalkPool(const treeWalkPool&) = delete;
  treeWalkPool& operator=(const treeWalkPool&) = delete;

  // The oldest walk parked under params, or none.
  std::optional<treeWalk> Release(const listParams& params);
  // Parks walk under params (after Stop: ends it instead).
  void Set(const listParams& params, treeWalk walk);
  // Ends every parked walk and the expiry thread; Set ends walks from now.
  void Stop();

  size_t size();

 private:
  struct parked {
    treeWalk walk;
    std::chrono::steady_clock::time_point deadline;
    uint64_t id;
  };
  void expire();

  const std::chrono::nanoseconds timeOut_;
  std::mutex lock_;  // guards pool_, nextID_, stopped_
  std::condition_variable cv_;
  std::map<listParams, std::vector<parked>> pool_;
  uint64_t nextID_ = 0;
  bool stopped_ = false;
  std::thread expiry_;
};

}  // namespace vorerero::cmd::fs
