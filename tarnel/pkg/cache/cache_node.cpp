#include "tarnel/pkg/cache/cache_node.h"

#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache::detail {

namespace {

// The worker ends by calling `done`; nothing is left to wait for.
class onWorker final : public Started {};

}  // namespace

std::unique_ptr<Started> CacheNode::startWrite(const vorerero::Context& ctx, const vorerero::UUID& key,
                                               const ShardInfo& info, vorerero::io::Reader& shard, DoneFunc done) {
  auto bytes = vorerero::io::ReadAll(shard);
  if (!bytes) {
    done(bytes.error());
    return std::make_unique<onWorker>();
  }
  tarnel::detail::Go([this, ctx, key, info, data = *std::move(bytes), done = std::move(done)] {
    vorerero::io::StringReader r(data);
    done(write(ctx, key, info, r));
  });
  return std::make_unique<onWorker>();
}

std::unique_ptr<Started> CacheNode::startRemove(const vorerero::Context& ctx, const vorerero::UUID& key,
                                                DoneFunc done) {
  tarnel::detail::Go([this, ctx, key, done = std::move(done)] { done(remove(ctx, key)); });
  return std::make_unique<onWorker>();
}

}  // namespace tarnel::cache::detail
