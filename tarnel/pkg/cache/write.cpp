// Write: the object is encoded into k+m shard streams and node i receives
// shard i while the coder produces it.
#include <algorithm>
#include <atomic>

#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/fan_out.h"
#include "tarnel/pkg/tarnel/coder.h"

namespace tarnel::cache {

using vorerero::Context;
using vorerero::UUID;

KeyResult Client::Write(const Context& ctx, std::unique_ptr<vorerero::io::ReadCloser> src, int64_t size) const {
  const UUID key = UUID::NewRandom();  // the random source aborts rather than fail
  auto coder = NewCoderWithSize(*plugin_, size, discardData_);
  if (!coder) return {UUID(), coder.error()};
  // Metadata and sizes first: once encoding runs, every stream must be
  // consumed, so nothing may fail between the two.
  auto meta = coder->Metadata();
  if (!meta) return {UUID(), meta.error()};
  const std::vector<int64_t> sizes = coder->ShardSizes(size);
  if (sizes.size() != nodes_.size()) {  // a plugin whose coders disagree with its own k and m
    return {UUID(), vorerero::errors::Errorf("cache: {} shards for {} nodes", sizes.size(), nodes_.size())};
  }
  std::vector<Shard> shards = coder->Encode(ctx, std::move(src));

  std::vector<vorerero::Error> slots(nodes_.size());
  std::atomic<int64_t> stored{0};
  detail::forEachNode(nodes_.size(), [&](size_t i) {
    const ShardInfo info{*meta, size, static_cast<int>(shards[i].Index), sizes[i], 0};
    slots[i] = nodes_[i]->write(ctx, key, info, *shards[i].Reader);
    if (!slots[i]) stored.fetch_add(1);
    // The encoder must never wait on a node that gave up.
    (void)shards[i].Reader->Close();  // a shard stream's close never fails
  });

  const int64_t g = stored.load(), k = K(), all = K() + M();
  // Fewer than k while the caller still waits: the nodes' fault, told apart
  // from a caller that went away, and a full node from one that is gone.
  auto failed = [&](NodesError nodes) {
    vorerero::Error unavailable = WithDetails(ErrObjectUnavailable, std::move(nodes));
    if (ctx.Done()) return unavailable;
    const bool full = std::any_of(slots.begin(), slots.end(), [](const vorerero::Error& e) {
      const RpcError* rpc = vorerero::errors::As<RpcError>(e);
      return rpc != nullptr && rpc->code == Code::kResourceExhausted;
    });
    return WithDetails(full ? ErrNodesFull : ErrTooFewNodes, std::move(unavailable));
  };
  if ((g > 0 && g < k) || ctx.Done()) {
    NodesError nodes{slots};
    // Roll back under a context of its own: the caller's may have ended.
    if (Remove(Context::Background(), key)) return {key, WithDetails(ErrPartialRollback, failed(std::move(nodes)))};
    return {UUID(), failed(std::move(nodes))};
  }
  if (g == all) return {key, {}};
  NodesError nodes{slots};
  if (g > k) return {key, WithDetails(ErrObjectDegraded, std::move(nodes))};
  if (g == k) return {key, WithDetails(ErrObjectNoRedundancy, std::move(nodes))};
  return {UUID(), failed(std::move(nodes))};
}

vorerero::Error Client::Remove(const Context& ctx, const UUID& key) const {
  std::vector<vorerero::Error> slots(nodes_.size());
  std::atomic<int64_t> removed{0};
  detail::forEachNode(nodes_.size(), [&](size_t i) {
    slots[i] = nodes_[i]->remove(ctx, key);
    if (!slots[i]) removed.fetch_add(1);
  });
  const int64_t c = removed.load();
  if (c == static_cast<int64_t>(nodes_.size())) return {};
  return WithDetails(c == 0 ? ErrObjectUnavailable : ErrPartialRemove, NodesError{std::move(slots)});
}

}  // namespace tarnel::cache
