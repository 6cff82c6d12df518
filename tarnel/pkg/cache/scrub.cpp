// Scrub: objects that lost shards, or hold damaged ones, are read whole and
// written again under a new key.
#include <set>

#include "tarnel/pkg/cache/cache_node.h"
#include "tarnel/pkg/cache/client.h"
#include "tarnel/pkg/cache/fan_out.h"
#include "tarnel/pkg/tarnel/worker.h"

namespace tarnel::cache {

using vorerero::Context;
using vorerero::UUID;

KeyResult Client::Scrub(const Context& ctx, const UUID& key) const {
  Answers<ShardInfo> info = InfoObject(ctx, key, true);
  if (!info.Err) return {key, {}};
  if (vorerero::errors::Is(info.Err, ErrObjectUnavailable)) return {UUID(), info.Err};
  auto data = Read(ctx, key, {0, -1});
  if (!data) return {UUID(), data.error()};
  return Write(ctx, std::move(data->Reader), data->Count);
}

ScrubRun Client::ScrubAll(const Context& ctx) const {
  auto [sctx, cancel] = Context::WithCancel(ctx);
  // A node that cannot list contributes nothing.
  std::vector<std::vector<UUID>> lists(nodes_.size());
  detail::forEachNode(nodes_.size(), [&](size_t i) {
    if (auto keys = nodes_[i]->list(sctx)) lists[i] = *std::move(keys);
  });
  auto infos = std::make_shared<vorerero::Chan<ScrubInfo>>(0);
  tarnel::detail::Go([self = shared_from_this(), sctx = sctx, lists = std::move(lists), infos] {
    std::set<UUID> reported;
    for (const auto& keys : lists) {
      for (const UUID& key : keys) {
        if (reported.contains(key)) continue;
        KeyResult r = self->Scrub(sctx, key);
        // Sound, or unreadable: nothing to report, and a later node's list
        // may hold the key again.
        if (r.Key == key || r.Key.IsNil()) continue;
        if (infos->Send({key, r.Key, r.Err}, sctx)) {
          infos->Close();
          return;
        }
        reported.insert(key);
      }
    }
    infos->Close();
  });
  return {cancel, infos};
}

}  // namespace tarnel::cache
