// The operations on one cache node, as the cluster client uses them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/base/uuid.h"
#include "tarnel/pkg/cache/info.h"
#include "tarnel/pkg/cache/options.h"
#include "tarnel/pkg/tarnel/range.h"

namespace tarnel::cache::detail {

// The largest block a node may ask for: the transport's default message
// size. A node that asks for more, or for none, is refused rather than
// allowed to make the client allocate without bound or loop.
inline constexpr int kMaxShardBlock = 4 << 20;

struct NodeRead {
  ShardInfo info;
  std::unique_ptr<vorerero::io::ReadCloser> reader;  // Close may come from any thread
};

// An operation started on a node, whose outcome reaches the callback it was
// started with. Dropping it waits for a cancellation of it that runs on
// another thread at that moment. REQUIRES: dropped only after the callback
// has been called.
class Started {
 public:
  virtual ~Started() = default;
};

// Called once with an operation's outcome, on any thread: possibly on the
// starting one before the start returns. Nothing it was given may be
// touched after it has signalled its caller.
using DoneFunc = std::function<void(vorerero::Error)>;

// A shard read whole: the node's head and the shard bytes of the range.
struct HeldShard {
  ShardInfo info;
  std::string bytes;
};
using ReadDoneFunc = std::function<void(vorerero::Result<HeldShard>)>;

// A shard larger than a whole read takes: it is to be streamed instead.
extern const vorerero::Error ErrShardNotAtHand;

// The largest shard that is written or read whole from memory.
inline constexpr int64_t kShardAtHand = int64_t{1} << 20;

// Thread safety: every operation may run on many threads at once.
class CacheNode {
 public:
  virtual ~CacheNode() = default;
  virtual vorerero::Result<NodeInfo> infoNode(const vorerero::Context& ctx) = 0;
  virtual vorerero::Result<ShardInfo> infoShard(const vorerero::Context& ctx, const vorerero::UUID& key,
                                                bool verify) = 0;
  // The node's keys in its order; an entry that is not 16 bytes is the nil UUID.
  virtual vorerero::Result<std::vector<vorerero::UUID>> list(const vorerero::Context& ctx) = 0;
  // The shard's head and a reader of the shard bytes that cover the range.
  virtual vorerero::Result<NodeRead> read(const vorerero::Context& ctx, const vorerero::UUID& key, Range r) = 0;
  virtual vorerero::Error remove(const vorerero::Context& ctx, const vorerero::UUID& key) = 0;
  // Stores `shard` (info.ShardSize bytes) under key; no error only once
  // the node has acknowledged the committed shard.
  virtual vorerero::Error write(const vorerero::Context& ctx, const vorerero::UUID& key, const ShardInfo& info,
                                vorerero::io::Reader& shard) = 0;

  // write and remove, answered through `done` instead of on the calling
  // thread, so that one thread can have every node working at once. The
  // shard is read to its end before startWrite returns.
  // REQUIRES: reading the shard never waits on another reader (its bytes
  // are at hand, as a coded object of one stripe's are).
  // These run the blocking calls on a worker; a node reached over the
  // network overrides them with calls that need no thread.
  virtual std::unique_ptr<Started> startWrite(const vorerero::Context& ctx, const vorerero::UUID& key,
                                              const ShardInfo& info, vorerero::io::Reader& shard, DoneFunc done);
  virtual std::unique_ptr<Started> startRemove(const vorerero::Context& ctx, const vorerero::UUID& key, DoneFunc done);
  // read, with the range's shard bytes gathered whole (above `most` bytes
  // it fails with ErrShardNotAtHand), answered through `done`.
  virtual std::unique_ptr<Started> startRead(const vorerero::Context& ctx, const vorerero::UUID& key, Range r,
                                             int64_t most, ReadDoneFunc done);
  virtual vorerero::Error close() = 0;
};

// The PEM material of a mutual-TLS connection.
struct TlsMaterial {
  std::string certChain;
  std::string privateKey;
  std::string roots;
};

// A node reached over the Cache protocol; connects in the background, so a
// node that is down only fails the calls made to it. tls null: plaintext.
vorerero::Result<std::unique_ptr<CacheNode>> dialNode(const std::string& address, const TlsMaterial* tls,
                                                      const ClientOptions& options = {});

}  // namespace tarnel::cache::detail
