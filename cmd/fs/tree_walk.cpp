/*
 * Walks a directory tree depth first on a background thread and keeps unfinished walks between
 * listing pages. startTreeWalk splits prefix and marker and starts doTreeWalk, which asks the
 * lister for one directory at a time, sends names into the channel and recurses; filterListEntries
 * prepares a lister's names for it. The full channel holds the walk back until somebody receives.
 * treeWalkPool parks walks by request parameters, and its own thread ends those that stay too
 * long. Walks are ended outside the pool's mutex.
 */
#include "cmd/fs/tree_walk.h"

#include <algorithm>

#include "cmd/bucket_metadata.h"
#include "cmd/errors/storage_errors.h"
#include "cmd/fs_paths.h"
#include "cmd/metadata_keys.h"
#include "cmd/object_api_input_checks.h"
#include "cmd/object_names.h"
#include "cmd/utc_now.h"

namespace vorerero::cmd::fs {

namespace {

std::string trimSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct walkArgs {
  std::string bucket;
  bool recursive;
  ListDirFunc listDir;
  IsLeafFunc isLeaf;
  IsLeafDirFunc isLeafDir;
  std::shared_ptr<treeWalkChan> resultCh;
  Context endCtx;
};

// The marker is split at its first slash: the first part is looked up among this directory's
// names, the rest goes down into the matching directory. With names a, b/, c and marker "b/x", the
// recursive walk starts at "b/", enters it with marker "x", then goes on to "c" without a marker.
Error doTreeWalk(const walkArgs& a, const std::string& prefixDir, const std::string& entryPrefixMatch,
                 const std::string& marker, bool isEnd) {
  std::string markerBase, markerDir;
  if (!marker.empty()) {
    size_t slash = marker.find('/');
    if (slash == std::string::npos) {
      markerDir = marker;
    } else {
      markerDir = marker.substr(0, slash + 1);
      markerBase = marker.substr(slash + 1);
    }
  }
  listDirResult r = a.listDir(a.bucket, prefixDir, entryPrefixMatch);
  if (r.delayIsLeaf && !a.isLeaf) return errBadArguments;
  // Needs sorted names; an empty markerDir keeps all of them.
  auto first = std::lower_bound(r.entries.begin(), r.entries.end(), markerDir);
  std::vector<std::string> entries(first, r.entries.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string entry = entries[i];
    bool leaf;
    if (r.delayIsLeaf) {
      // The lister left the slash on here, so a directory that counts as a leaf loses it only now.
      leaf = a.isLeaf(a.bucket, pathJoin({prefixDir, entry}));
      if (leaf) entry = trimSlash(entry);
    } else {
      leaf = !entry.ends_with('/');
    }
    const bool leafDir = entry.ends_with('/') && a.isLeafDir && a.isLeafDir(a.bucket, pathJoin({prefixDir, entry}));
    // A directory to be entered is not skipped even when it equals the marker, since names below
    // it may still be due. Without recursion, marker "b/" skips "b/" itself.
    const bool enter = !leaf && !leafDir;
    // The marker's own name ended the previous page.
    if (i == 0 && markerDir == entry && !(a.recursive && enter)) continue;
    // isEnd is passed down, so an entry is marked only if it is last in its directory and every
    // directory above it was last too. If the last directory turns out empty, no entry is marked,
    // and only the closed channel tells the end.
    const bool last = i == entries.size() - 1 && isEnd;
    if (a.recursive && enter) {
      const std::string nextMarker = entry == markerDir ? markerBase : "";
      if (Error err = doTreeWalk(a, pathJoin({prefixDir, entry}), "", nextMarker, last)) return err;
      continue;
    }
    // Blocks while the channel is full. Once endCtx is done the error unwinds all levels of the
    // recursion.
    if (a.resultCh->Send(treeWalkResult{.entry = pathJoin({prefixDir, entry}), .end = last}, a.endCtx)) {
      return errWalkAbort;
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<treeWalkChan> startTreeWalk(taskGroup& tasks, const std::string& bucket, const std::string& prefix,
                                            const std::string& marker, bool recursive, ListDirFunc listDir,
                                            IsLeafFunc isLeaf, IsLeafDirFunc isLeafDir, Context endCtx) {
  auto resultCh = std::make_shared<treeWalkChan>(1000);
  std::string prefixDir, entryPrefixMatch = prefix;
  // "photos/2020" becomes directory "photos/" and filter "2020"; a prefix ending in "/" leaves an
  // empty filter.
  if (size_t slash = prefix.rfind('/'); slash != std::string::npos) {
    prefixDir = prefix.substr(0, slash + 1);
    entryPrefixMatch = prefix.substr(slash + 1);
  }
  std::string walkMarker = marker;
  // The walk compares names relative to prefixDir: below "photos/", marker "photos/2020/x.jpg"
  // becomes "2020/x.jpg".
  if (walkMarker.starts_with(prefixDir)) walkMarker = walkMarker.substr(prefixDir.size());
  walkArgs args{bucket,   recursive,        std::move(listDir), std::move(isLeaf), std::move(isLeafDir),
                resultCh, std::move(endCtx)};
  tasks.Go([args = std::move(args), prefixDir, entryPrefixMatch, walkMarker] {
    (void)doTreeWalk(args, prefixDir, entryPrefixMatch, walkMarker, true);
    args.resultCh->Close();
  });
  return resultCh;
}

// In a sorted list the matching names lie together, so cutting both ends is enough; names in
// between are not checked.
std::vector<std::string> filterMatchingPrefix(std::vector<std::string> entries, const std::string& prefixEntry) {
  if (prefixEntry.empty()) return entries;
  size_t start = 0, end = entries.size();
  while (start < end && !entries[start].starts_with(prefixEntry)) ++start;
  while (end > start && !entries[end - 1].starts_with(prefixEntry)) --end;
  return std::vector<std::string>(entries.begin() + static_cast<ptrdiff_t>(start),
                                  entries.begin() + static_cast<ptrdiff_t>(end));
}

// Take "a-b" and "a/": "-" sorts below "/", but if "a/" is a leaf and becomes "a", it belongs
// before "a-b". The leaf test must then run before the walk relies on the order.
bool delayIsLeafCheck(const std::vector<std::string>& entries) {
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    const std::string& a = entries[i];
    const std::string& b = entries[i + 1];
    for (size_t j = 0; j < a.size() && j < b.size(); ++j) {
      if (a[j] < '/' && b[j] == '/') return false;
    }
  }
  return true;
}

listDirResult filterListEntries(const std::string& bucket, const std::string& prefixDir,
                                std::vector<std::string> entries, const std::string& prefixEntry,
                                const IsLeafFunc& isLeaf) {
  std::sort(entries.begin(), entries.end());
  entries = filterMatchingPrefix(std::move(entries), prefixEntry);
  if (delayIsLeafCheck(entries)) return {std::move(entries), true};
  for (std::string& e : entries) {
    if (isLeaf(bucket, pathJoin({prefixDir, e}))) e = trimSlash(std::move(e));
  }
  // Removing slashes can change the order, which the marker search depends on.
  std::sort(entries.begin(), entries.end());
  return {std::move(entries), false};
}

treeWalkPool::treeWalkPool(std::chrono::nanoseconds timeOut) : timeOut_(timeOut) {
  // Started in the body, when every member that expire reads has been initialised.
  expiry_ = std::thread([this] { expire(); });
}

treeWalkPool::~treeWalkPool() { Stop(); }

std::optional<treeWalk> treeWalkPool::Release(const listParams& params) {
  std::lock_guard lock(lock_);
  auto it = pool_.find(params);
  if (it == pool_.end() || it->second.empty()) return std::nullopt;
  treeWalk walk = std::move(it->second.front().walk);
  it->second.erase(it->second.begin());
  if (it->second.empty()) pool_.erase(it);
  return walk;
}

void treeWalkPool::Set(const listParams& params, treeWalk walk) {
  {
    std::lock_guard lock(lock_);
    if (!stopped_) {
      pool_[params].push_back(parked{std::move(walk), std::chrono::steady_clock::now() + timeOut_, nextID_++});
      cv_.notify_all();
      return;
    }
  }
  // Reached only when stopped, so walk has not been moved from.
  walk.endWalk();
}

// The earliest deadline is worked out anew after each wake-up, so a notification from Set or a
// spurious wake-up does no harm: only walks that are due get removed.
void treeWalkPool::expire() {
  std::unique_lock lock(lock_);
  while (!stopped_) {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& [key, walks] : pool_) {
      for (const parked& p : walks) {
        if (!earliest || p.deadline < *earliest) earliest = p.deadline;
      }
    }
    if (earliest) {
      cv_.wait_until(lock, *earliest);
    } else {
      cv_.wait(lock);
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<CancelFunc> expired;
    for (auto it = pool_.begin(); it != pool_.end();) {
      auto& walks = it->second;
      for (auto w = walks.begin(); w != walks.end();) {
        if (w->deadline <= now) {
          expired.push_back(std::move(w->walk.endWalk));
          w = walks.erase(w);
        } else {
          ++w;
        }
      }
      it = walks.empty() ? pool_.erase(it) : std::next(it);
    }
    // The expired walks have already left the pool, so Release cannot hand them out, and their
    // cancel functions run without blocking other callers.
    lock.unlock();
    for (auto& end : expired) end();
    lock.lock();
  }
}

void treeWalkPool::Stop() {
  std::map<listParams, std::vector<parked>> walks;
  {
    std::lock_guard lock(lock_);
    if (stopped_ && !expiry_.joinable()) return;
    stopped_ = true;
    walks.swap(pool_);
    cv_.notify_all();
  }
  for (auto& [key, list] : walks) {
    for (parked& p : list) p.walk.endWalk();
  }
  // Joined without lock_, which expire has to take again before it can see stopped_.
  if (expiry_.joinable()) expiry_.join();
}

size_t treeWalkPool::size() {
  std::lock_guard lock(lock_);
  size_t n = 0;
  for (const auto& [key, walks] : pool_) n += walks.size();
  return n;
}

}  // namespace vorerero::cmd::fs
