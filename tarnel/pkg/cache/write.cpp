// Write: the object is encoded into k+m shard streams and node i receives
// shard i while the coder produces it.
#include <algorithm>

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
  // An object of one stripe is coded whole before Encode returns: its
  // shards are at hand, and this thread has every node store its shard at
  // once, with no worker.
  bool codedWhole = false;
  std::vector<Shard> shards = coder->Encode(ctx, std::move(src), codedWhole);
  const bool atHand = codedWhole && *std::max_element(sizes.begin(), sizes.end()) <= detail::kShardAtHand;

  std::vector<vorerero::Error> slots(nodes_.size());
  if (atHand) {
    slots = detail::startOnEveryNode(nodes_.size(), [&](size_t i, detail::DoneFunc done) {
      const ShardInfo info{*meta, size, static_cast<int>(shards[i].Index), sizes[i], 0};
      auto started = nodes_[i]->startWrite(ctx, key, info, *shards[i].Reader, std::move(done));
      (void)shards[i].Reader->Close();  // read to its end already; a shard stream's close never fails
      return started;
    });
  } else {
    detail::forEachNode(nodes_.size(), [&](size_t i) {
      const ShardInfo info{*meta, size, static_cast<int>(shards[i].Index), sizes[i], 0};
      slots[i] = nodes_[i]->write(ctx, key, info, *shards[i].Reader);
      // The encoder must never wait on a node that gave up.
      (void)shards[i].Reader->Close();  // a shard stream's close never fails
    });
  }

  const int64_t g = std::count_if(slots.begin(), slots.end(), [](const vorerero::Error& e) { return !e; });
  const int64_t k = K(), all = K() + M();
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
  std::vector<vorerero::Error> slots = detail::startOnEveryNode(nodes_.size(), [&](size_t i, detail::DoneFunc done) {
    return nodes_[i]->startRemove(ctx, key, std::move(done));
  });
  const int64_t c = std::count_if(slots.begin(), slots.end(), [](const vorerero::Error& e) { return !e; });
  if (c == static_cast<int64_t>(nodes_.size())) return {};
  return WithDetails(c == 0 ? ErrObjectUnavailable : ErrPartialRemove, NodesError{std::move(slots)});
}

}  // namespace tarnel::cache
