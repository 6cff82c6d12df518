#include "pkg/wbc/evict.h"

#include <atomic>
#include <thread>

#include "pkg/wbc/harmless.h"
#include "tarnel/pkg/cache/errors.h"

namespace vorerero::wbc {

namespace {

// Instances younger than this are never purged for space.
constexpr std::chrono::minutes kSpaceGuard{5};
constexpr std::chrono::seconds kInfoDeadline{10};
// Deletions of an age purge in flight at once: each is about ten database
// round trips and one removal on every node, and one at a time cannot get
// through 10,000 entries within a run's 60 s on a loaded machine. Distinct
// instances of one region belong to distinct segments, so they do not meet
// in the registry.
constexpr int kAgeWorkers = 4;

class processClient final : public EvictionClient {
 public:
  explicit processClient(std::shared_ptr<tarnel::cache::Client> c) : c_(std::move(c)) {}
  tarnel::cache::Answers<tarnel::cache::NodeInfo> InfoCluster(const Context& ctx) const override {
    return c_->InfoCluster(ctx);
  }
  Error Remove(const Context& ctx, const UUID& key) const override { return c_->Remove(ctx, key); }

 private:
  std::shared_ptr<tarnel::cache::Client> c_;
};

// total × percent / 100 without overflow for any total.
uint64_t share(uint64_t total, uint64_t percent) { return total / 100 * percent + total % 100 * percent / 100; }

}  // namespace

std::shared_ptr<EvictionClient> EvictionClientOf(std::shared_ptr<tarnel::cache::Client> client) {
  return std::make_shared<processClient>(std::move(client));
}

Result<uint64_t> BytesToFree(const tarnel::cache::Answers<tarnel::cache::NodeInfo>& info, int64_t maxUse) {
  const tarnel::cache::NodesError* nodes = nullptr;
  if (info.Err) {
    nodes = errors::As<tarnel::cache::NodesError>(info.Err);
    if (nodes == nullptr) return Unexpected(info.Err);
  }
  const bool perNode = nodes != nullptr && nodes->Errors.size() == info.Slots.size();
  uint64_t most = 0;
  bool counted = false;
  Error last;
  for (size_t i = 0; i < info.Slots.size(); ++i) {
    if (perNode && nodes->Errors[i]) {
      last = nodes->Errors[i];
      continue;
    }
    if (!info.Slots[i]) continue;
    counted = true;
    const tarnel::cache::NodeInfo& n = *info.Slots[i];
    const uint64_t used = n.SpaceAvail > n.SpaceTotal ? 0 : n.SpaceTotal - n.SpaceAvail;
    const uint64_t allowed = share(n.SpaceTotal, static_cast<uint64_t>(maxUse));
    if (used > allowed) most = std::max(most, used - allowed);
  }
  if (!counted && last) return Unexpected(last);
  return most;
}

CacheEvictor::CacheEvictor(const objectregistry::PgRegistry& registry, std::shared_ptr<EvictionClient> client,
                           UUID cacheRegion, std::function<Result<EvictionSettings>(const Context&)> settings,
                           std::shared_ptr<Logger> log, std::function<TimePoint()> now)
    : registry_(registry),
      client_(std::move(client)),
      region_(cacheRegion),
      settings_(std::move(settings)),
      log_(std::move(log)),
      now_(std::move(now)) {}

Result<int64_t> CacheEvictor::deleteInstance(const std::string& id) {
  // Begun, it is finished: a removed shard must not outlive its record's
  // cause, nor a record its shards.
  const Context ctx = Context::Background();
  auto marked = registry_.SegmentInstanceForDeletion(ctx, id);
  VORERERO_RETURN_IF_ERROR(marked.Err);
  int64_t freed = 0;
  for (const objectregistry::SegmentShard& shard : marked.Value.Shards) {
    VORERERO_TRY(UUID key, UUID::Parse(shard.BackendKey));
    Error err = client_->Remove(ctx, key);
    // Already gone from every node is removed all the same.
    if (err && !IsHarmlessRemoveError(err) && !errors::Is(err, tarnel::cache::ErrObjectUnavailable)) {
      return Unexpected(errors::Errorf("failed to remove cache entry {}: {}", key.String(), err));
    }
    freed += shard.Size;
  }
  VORERERO_RETURN_IF_ERROR(registry_.DeleteSegmentInstance(ctx, marked.Value));
  return freed;
}

CacheEvictor::batchResult CacheEvictor::batch(const Context& ctx, TimePoint cutoff, int limit, int64_t target,
                                              std::optional<objectregistry::InstanceCursor>& after) {
  batchResult out;
  auto expired = registry_.GetExpiredSegmentInstances(ctx, region_, cutoff, after ? &*after : nullptr, limit);
  if (!expired) {
    out.err = expired.error();
    return out;
  }
  const std::vector<objectregistry::SegmentInstance>& batch = *expired;
  // Taken in order; the deletions of an age purge overlap, those of a
  // space purge go one by one, so that they stop at the target.
  std::vector<Result<int64_t>> freed(batch.size(), Unexpected(Error()));
  std::atomic<size_t> next{0};
  auto work = [&] {
    while (true) {
      if (ctx.Err()) return;
      const size_t k = next.fetch_add(1);
      if (k >= batch.size()) return;
      freed[k] = deleteInstance(batch[k].ID);
      if (target > 0 && freed[k] && (out.counts.bytes += *freed[k]) >= target) return;
    }
  };
  if (target > 0) {
    work();
  } else {
    std::vector<std::jthread> workers;
    for (int w = 1; w < kAgeWorkers; ++w) workers.emplace_back(work);
    work();
  }
  const size_t taken = std::min(next.load(), batch.size());
  out.counts.bytes = 0;
  for (size_t k = 0; k < taken; ++k) {
    if (!freed[k]) {
      if (freed[k].error()) {
        log_->Error("failed to purge cache instance",
                    {{"instance", batch[k].ID}, {"error", freed[k].error().Message()}});
      }
      continue;
    }
    ++out.counts.deleted;
    out.counts.bytes += *freed[k];
  }
  out.seen = taken;
  if (taken > 0) after = objectregistry::InstanceCursor{batch[taken - 1].CreatedAt, batch[taken - 1].ID};
  if (out.counts.deleted > 0) {
    log_->Info("purged cache entries", {{"entries", out.counts.deleted}, {"bytes", out.counts.bytes}});
  }
  total_.deleted += out.counts.deleted;
  total_.bytes += out.counts.bytes;
  out.err = ctx.Err();
  return out;
}

Error CacheEvictor::Run(const Context& ctx, int limit) {
  VORERERO_TRY(EvictionSettings s, settings_(ctx));
  const auto full = static_cast<size_t>(limit);
  if (s.Expiry > 0) {
    if (std::optional<TimePoint> cutoff = DaysBefore(now_(), s.Expiry)) {
      std::optional<objectregistry::InstanceCursor> after;
      while (true) {
        batchResult b = batch(ctx, *cutoff, limit, 0, after);
        VORERERO_RETURN_IF_ERROR(b.err);
        if (b.seen < full) break;
      }
    }
  }
  if (s.MaxUse <= 0) return {};
  auto [infoCtx, cancel] = Context::WithTimeout(ctx, kInfoDeadline);
  auto info = client_->InfoCluster(infoCtx);
  cancel();
  VORERERO_TRY(uint64_t excess, BytesToFree(info, s.MaxUse));
  if (excess == 0) return {};
  auto remaining = static_cast<int64_t>(std::min<uint64_t>(excess, INT64_MAX));
  const TimePoint cutoff = now_() - kSpaceGuard;
  std::optional<objectregistry::InstanceCursor> after;
  while (true) {
    batchResult b = batch(ctx, cutoff, limit, remaining, after);
    VORERERO_RETURN_IF_ERROR(b.err);
    if (b.counts.bytes >= remaining) return {};
    remaining -= b.counts.bytes;
    if (b.seen < full) break;
  }
  log_->Info("not enough entries to purge to reach read cache disk space max usage", {});
  return {};
}

}  // namespace vorerero::wbc
