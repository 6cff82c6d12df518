// The operations on one cache node, as the cluster client uses them.
#pragma once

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
