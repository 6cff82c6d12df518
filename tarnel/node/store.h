// ShardStore: the shards of one cache node on local disk. Each shard is
// three files named after its key: <key>.data (the bytes), <key>.sums (the
// hashsum of every stored block, as the writer sent it) and <key>.meta (its
// record, written last, so a shard exists once its record does).
//
// Thread safety: every operation may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/uuid.h"

namespace tarnel::node {

extern const vorerero::Error ErrShardNotFound;  // no shard under the key
extern const vorerero::Error ErrShardCorrupt;   // a stored hashsum does not check out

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
  // Creates dir when needed.
  static vorerero::Result<std::unique_ptr<ShardStore>> Open(std::string dir);

  vorerero::Result<std::unique_ptr<ShardUpload>> Begin(const vorerero::UUID& key, const ShardMeta& meta);
  vorerero::Result<std::unique_ptr<StoredShard>> Get(const vorerero::UUID& key);
  // ErrShardCorrupt unless the record and every block check out.
  vorerero::Error Verify(const vorerero::UUID& key);
  // Removing a key that is not stored succeeds.
  vorerero::Error Remove(const vorerero::UUID& key);
  vorerero::Result<std::vector<vorerero::UUID>> List();
  vorerero::Result<Space> Usage();

  const std::string& dir() const { return dir_; }
  // The path of one of a shard's files ("data", "sums", "meta"), for tools
  // and tests that damage a shard on purpose.
  std::string path(const vorerero::UUID& key, const char* kind) const;

 private:
  explicit ShardStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace tarnel::node
