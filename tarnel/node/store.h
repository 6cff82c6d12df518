// ShardStore: the shards of one cache node on local disk. Each shard is
// three files named after its key, in the subdirectory named by the key's
// first two hex digits: <key>.data (the bytes), <key>.sums (the hashsum of
// every stored block, as the writer sent it) and <key>.meta (its record,
// renamed last, so a shard exists once its record does). A commit writes
// the three files, then the store syncs them, renames them and syncs again
// before it returns: a committed shard survives a power loss, and one cut
// short leaves only temporary files. Commits waiting at once share both
// syncs. Opening a store moves the shards of a store that kept them in its
// top directory into the subdirectories, and removes the temporary files of
// writes that a crash cut short, and the data and hashsums of keys whose
// commit or removal it cut between the renames.
//
// Thread safety: every operation may run on many threads at once; a shard is
// seen whole or not at all.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace tarnel::node {

extern const vorerero::Error ErrShardNotFound;  // no shard under the key
extern const vorerero::Error ErrShardCorrupt;   // a stored hashsum does not check out
extern const vorerero::Error ErrNoSpace;        // the volume is full (errors::Is matches the write's error)

// The record kept with a shard.
struct ShardMeta {
  std::string coder;
  int64_t objectSize = 0;
  int32_t shardIndex = 0;
  int64_t shardSize = 0;
  int32_t shardBlock = 0;
};

// A stored shard opened for reading; its files stay readable if it is
// removed meanwhile.
class StoredShard {
 public:
  virtual ~StoredShard() = default;
  virtual const ShardMeta& meta() const = 0;
  // Block s into out (its capacity is reused), after checking it against
  // its stored hashsum.
  virtual vorerero::Error block(int64_t s, std::string& out) = 0;
};

// A shard being written; it becomes visible on Commit and leaves nothing
// behind when dropped uncommitted.
class ShardUpload {
 public:
  virtual ~ShardUpload() = default;
  // The next block and its hashsum.
  virtual vorerero::Error Append(std::string_view data, std::string_view hash) = 0;
  virtual vorerero::Error Commit() = 0;
};

struct Space {
  uint64_t total = 0, avail = 0, free = 0;
};

class ShardStore {
 public:
  // Creates dir and its subdirectories when needed, moves shards found in
  // dir itself into them, and removes the *.tmp files left, and <key>.data
  // and <key>.sums files that have no <key>.meta. A store holds
  // its directory while it lives: opening one that another store (in this
  // or another process) holds fails, since that store's commits in flight
  // would look like such leftovers. With sync false commits do not wait for
  // the disk (benchmarks measure the cost).
  static vorerero::Result<std::unique_ptr<ShardStore>> Open(std::string dir, bool sync = true);

  vorerero::Result<std::unique_ptr<ShardUpload>> Begin(const vorerero::UUID& key, const ShardMeta& meta);
  vorerero::Result<std::unique_ptr<StoredShard>> Get(const vorerero::UUID& key);
  // ErrShardCorrupt unless the record and every block check out.
  vorerero::Error Verify(const vorerero::UUID& key);
  // Removing a key that is not stored succeeds.
  vorerero::Error Remove(const vorerero::UUID& key);
  vorerero::Result<std::vector<vorerero::UUID>> List();
  vorerero::Result<Space> Usage();

  const std::string& dir() const { return dir_; }
  // Syncs of commit rounds so far, for tests and benchmarks.
  int64_t SyncedBatches() const { return batches_.load(std::memory_order_relaxed); }
  // The path of one of a shard's files ("data", "sums", "meta"), for tools
  // and tests that damage a shard on purpose.
  std::string path(const vorerero::UUID& key, const char* kind) const;

 private:
  class upload;
  struct pending;
  ShardStore(std::string dir, bool sync, int lockFd) : dir_(std::move(dir)), sync_(sync), lockFd_(lockFd) {}
  // Syncs u's files, renames them into place and syncs their names,
  // together with the commits waiting beside it.
  vorerero::Error publish(upload& u);
  // One round: one sync, named answered (and emptied), then batch renamed
  // into place.
  void publishRound(const std::vector<pending*>& batch, std::vector<pending*>& named);

  std::string dir_;
  bool sync_;
  std::mutex commitMu_;
  std::condition_variable commitCv_;
  std::vector<pending*> queue_;    // commits whose files the next round syncs
  std::vector<pending*> renamed_;  // commits whose names the next round syncs
  bool leading_ = false;           // a round is being published
  std::atomic<int64_t> batches_{0};
  // One of these is held while a shard's three files are published, removed
  // or opened, so that no one sees a record without its data or leaves one
  // behind. Shards of other keys need not wait: under a stream of removals
  // one lock for the whole store queued every commit's renames behind them.
  static constexpr size_t kFileLocks = 64;
  std::array<std::mutex, kFileLocks> fileLocks_;
  std::mutex& filesLock(const vorerero::UUID& key);
  // The directory, locked (flock) for as long as the store is open; the
  // batches' syncs go through it.
  int lockFd_;

 public:
  ~ShardStore();
  ShardStore(const ShardStore&) = delete;
  ShardStore& operator=(const ShardStore&) = delete;
};

}  // namespace tarnel::node
