// Cache eviction: removes read-cache copies (segment instances of the
// read-cache region "#RC") by age and by the cache nodes' disk use,
// following the read-cache settings read at the start of every run. The
// task that runs it every 10 minutes is in cmd/bridge/tasks/evict_cache.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/objectregistry/registry.h"
#include "tarnel/pkg/cache/client.h"

namespace vorerero::wbc {

using TimePoint = std::chrono::system_clock::time_point;

// Expiry in days, maximum disk use in percent; 0 turns either purge off.
struct EvictionSettings {
  int64_t Expiry = 0;
  int64_t MaxUse = 0;
};

// What the evictor uses of the cache cluster client.
class EvictionClient {
 public:
  virtual ~EvictionClient() = default;
  virtual tarnel::cache::Answers<tarnel::cache::NodeInfo> InfoCluster(const Context& ctx) const = 0;
  virtual Error Remove(const Context& ctx, const UUID& key) const = 0;
};
// The process's client as an EvictionClient.
std::shared_ptr<EvictionClient> EvictionClientOf(std::shared_ptr<tarnel::cache::Client> client);

// The largest excess of a node's use over MaxUse percent of its space,
// among the nodes that answered; 0 when none exceeds. Used space is total
// less available, and nothing when a node reports more available than
// total. When no node answered: 0 with the last node's error (none for a
// cluster without nodes). An answer without per-node errors fails whole.
Result<uint64_t> BytesToFree(const tarnel::cache::Answers<tarnel::cache::NodeInfo>& info, int64_t maxUse);

// The whole days of 24 hours from the earliest time point to now. now − min
// itself overflows the clock's 64-bit nanoseconds for any now after the
// epoch, so the quotient is taken part by part.
constexpr int64_t DaysSinceEarliest(TimePoint now) {
  constexpr int64_t perDay = std::chrono::duration_cast<TimePoint::duration>(std::chrono::days(1)).count();
  constexpr int64_t earliest = TimePoint::min().time_since_epoch().count();
  const int64_t n = now.time_since_epoch().count();
  // Both remainders lie within a day, so their difference carries at most
  // one day either way.
  const int64_t rest = n % perDay - earliest % perDay;
  return n / perDay - earliest / perDay + (rest < 0 ? -1 : rest >= perDay ? 1 : 0);
}

// now moved back by days days of 24 hours (UTC calendar days); none when
// that is before the earliest time point, so that an expiry too large for
// the clock purges nothing instead of wrapping into the future.
constexpr std::optional<TimePoint> DaysBefore(TimePoint now, int64_t days) {
  using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
  if (days <= 0) return now;
  if (days > DaysSinceEarliest(now)) return std::nullopt;
  // More days than the clock's nanoseconds hold in one duration (about
  // 106,751) can still lie after the earliest time point: taken in steps.
  constexpr int64_t step = 100'000;
  TimePoint t = now;
  for (; days > step; days -= step) t -= Days(step);
  return t - Days(days);
}

// Thread safety: one Run at a time.
class CacheEvictor {
 public:
  CacheEvictor(const objectregistry::PgRegistry& registry, std::shared_ptr<EvictionClient> client, UUID cacheRegion,
               std::function<Result<EvictionSettings>(const Context&)> settings, std::shared_ptr<Logger> log,
               std::function<TimePoint()> now);

  // Purges by age (Expiry days), then by space (instances older than 5
  // minutes until the fullest node is within MaxUse), in batches of limit.
  // Each batch goes on after the last instance the previous one saw, so
  // instances that cannot be deleted (a segment's only live copy, a node
  // refusing removals) do not hide the ones behind them. A deletion once
  // begun finishes even when ctx ends; the run then returns ctx's error.
  Error Run(const Context& ctx, int limit);

  struct Counts {
    int64_t deleted = 0;
    int64_t bytes = 0;
  };
  // Totals of the evictor's life.
  const Counts& Total() const { return total_; }

 private:
  struct batchResult {
    Counts counts;
    size_t seen = 0;
    Error err;
  };
  batchResult batch(const Context& ctx, TimePoint cutoff, int limit, int64_t target,
                    std::optional<objectregistry::InstanceCursor>& after);
  Result<int64_t> deleteInstance(const std::string& id);

  const objectregistry::PgRegistry& registry_;
  std::shared_ptr<EvictionClient> client_;
  UUID region_;
  std::function<Result<EvictionSettings>(const Context&)> settings_;
  std::shared_ptr<Logger> log_;
  std::function<TimePoint()> now_;
  Counts total_;
};

}  // namespace vorerero::wbc
