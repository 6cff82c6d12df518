#include "pkg/pdb/config_cache.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "pkg/pdb/config_scope.h"

namespace vorerero::pdb {

namespace {

// The statement with its bound values, each length-prefixed so that no two
// different calls share a key. Built into the thread's own buffer: a hit
// allocates nothing for its key.
std::string_view entryKey(std::string_view sql, std::span<const Param> params) {
  thread_local std::string key;
  key.assign(sql);
  char digits[24];
  auto number = [&](auto n) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    key.append(digits, end);
  };
  for (const Param& p : params) {
    key.push_back('\0');
    number(p.Type());
    key.push_back(p.Binary() ? 'b' : 't');
    if (p.IsNull()) {
      key.push_back('N');
      continue;
    }
    number(p.Value()->size());
    key.push_back(':');
    key += *p.Value();
  }
  return key;
}

// Shards for a bound: one below 512 entries, then one per 256, at most 16.
size_t shardCount(size_t maxEntries) { return std::clamp<size_t>(maxEntries / 256, 1, 16); }

// A snapshot in which no transaction is visible: every logged one counts.
constexpr std::string_view kSeesNothing = "3:3:";

constexpr std::string_view kPruneStatement =
    "DELETE FROM config_changes WHERE xid < pg_snapshot_xmax($1::pg_snapshot) AND "
    "pg_visible_in_snapshot(xid, $1::pg_snapshot)";

struct look {
  std::string snapshot;
  bool changed = false;
};

// Each cache's generations lie in a range of their own, so that an entry
// of the thread's front (below) never passes for one of a later cache
// made at the same address.
std::atomic<uint64_t> generationBase{0};
constexpr uint64_t kGenerationsPerCache = uint64_t{1} << 40;

// A few entries per thread in front of the shards: the hot entries (the
// gateway's switches, the policy of the bucket every request names) are
// read on every request by every worker, and even a shard's lock taken for
// them all made them wait for each other. A front entry serves only under
// the generation it was read in, which moves with every drop.
struct frontEntry {
  const void* cache = nullptr;
  uint64_t generation = 0;
  std::string key;
  Rows rows;
};
constexpr size_t kFrontEntries = 8;
thread_local std::array<frontEntry, kFrontEntries> front;

frontEntry& frontSlot(std::string_view key) { return front[std::hash<std::string_view>{}(key) % kFrontEntries]; }

void remember(const void* cache, uint64_t generation, std::string_view key, const Rows& rows) {
  frontEntry& e = frontSlot(key);
  e.cache = cache;
  e.generation = generation;
  e.key.assign(key);
  e.rows = rows;
}

Result<look> readLook(const Result<Rows>& rows) {
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return Unexpected(ErrNoRows);
  VORERERO_TRY(auto snapshot, (*rows)[0].Get<std::string>(0));
  VORERERO_TRY(bool changed, (*rows)[0].Get<bool>(1));
  return look{std::move(snapshot), changed};
}

}  // namespace

ConfigCache::ConfigCache(Pool pool, Options options)
    : pool_(std::move(pool)),
      options_(options),
      shardMax_((options.MaxEntries + shardCount(options.MaxEntries) - 1) / shardCount(options.MaxEntries)) {
  generation_.store(generationBase.fetch_add(kGenerationsPerCache));
  for (size_t i = 0; i < shardCount(options_.MaxEntries); ++i) {
    shards_.push_back(std::make_unique<Shard>());
    shards_.back()->droppedAt = generation_.load();
  }
}

ConfigCache::~ConfigCache() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (stopLookAhead_) stopLookAhead_();
  }
  lookAheadCv_.notify_all();
  if (lookAhead_.joinable()) lookAhead_.join();
}

ConfigCache::Shard& ConfigCache::shardFor(std::string_view key) {
  if (shards_.size() == 1) return *shards_.front();
  return *shards_[std::hash<std::string_view>{}(key) % shards_.size()];
}

void ConfigCache::dropAll() {
  // The generation moves first: a fill that takes a shard's lock after its
  // drop sees it and stores nothing.
  const uint64_t generation = generation_.fetch_add(1) + 1;
  for (auto& shard : shards_) {
    Lru gone;
    {
      std::lock_guard lock(shard->mu);
      shard->droppedAt = generation;
      shard->entries.clear();
      gone.swap(shard->lru);
    }
  }
}

void ConfigCache::markInvalid() {
  validUntil_.store(0);
  lookAheadAsked_.store(false);
}

void ConfigCache::store(Shard& shard, std::string_view key, const Rows& rows, uint64_t generation) {
  if (shardMax_ == 0) return;
  std::lock_guard lock(shard.mu);
  // Rows read before a drop may be older than the change that caused it.
  if (generation_.load() != generation) return;
  if (auto it = shard.entries.find(key); it != shard.entries.end()) {
    it->second->second = rows;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    return;
  }
  shard.lru.emplace_front(std::string(key), rows);
  shard.entries.emplace(shard.lru.front().first, shard.lru.begin());
  if (shard.lru.size() > shardMax_) {
    shard.entries.erase(shard.lru.back().first);
    shard.lru.pop_back();
  }
}

size_t ConfigCache::Size() const {
  size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    n += shard->lru.size();
  }
  return n;
}

void ConfigCache::Invalidate() {
  std::lock_guard lock(mu_);
  dropAll();
  markInvalid();
}

std::optional<std::string> ConfigCache::pruneDueLocked(const std::string& snapshot, Clock::time_point lookEnded) {
  if (pruneSnapshot_ && lookEnded - pruneAt_ < options_.LogKeep) return std::nullopt;
  std::optional<std::string> due = std::exchange(pruneSnapshot_, snapshot);
  pruneAt_ = lookEnded;
  return due;
}

ConfigCache::Look ConfigCache::lookLocked(const Context& ctx, std::unique_lock<std::mutex>& lock,
                                          std::optional<std::string>& prune) {
  checking_ = true;
  const uint64_t before = generation_.load();
  const std::string previous = snapshot_.value_or(std::string(kSeesNothing));
  // Taken before the statement, so its snapshot holds every change
  // committed before `began`.
  const auto began = Clock::now();
  lock.unlock();
  Result<look> seen = readLook(pool_.Query(ctx, kCheckStatement, previous));
  const auto ended = Clock::now();
  lock.lock();
  checking_ = false;
  cv_.notify_all();
  if (!seen) {
    // A look cut short by its caller's end says nothing of the log: the
    // next reader looks again, and the entries stay for the others.
    if (!ctx.Done()) markInvalid();
    return Look::kFailed;
  }
  // An Invalidate during the look may stand for a commit after it began.
  if (generation_.load() != before) return Look::kOvertaken;
  // Rows logged since the previous snapshot may have been pruned once the
  // two snapshots lie LogKeep apart; `ended` bounds this one's age.
  if (!snapshot_ || seen->changed || ended - snapshotAt_ >= options_.LogKeep / 2) dropAll();
  snapshot_ = seen->snapshot;
  snapshotAt_ = began;
  // A look under load can take milliseconds (the thread's wake-up, the
  // database's): it starts early enough to end before the interval does,
  // at most two looks per interval.
  lookAheadAt_.store(ticks(began + options_.CheckInterval / 2));
  validUntil_.store(ticks(began + options_.CheckInterval));
  lookAheadAsked_.store(false);
  prune = pruneDueLocked(seen->snapshot, ended);
  return Look::kDone;
}

std::optional<uint64_t> ConfigCache::validate(const Context& ctx, std::unique_lock<std::mutex>& lock,
                                              std::optional<std::string>& prune) {
  for (;;) {
    if (checking_) {
      cv_.wait(lock, [&] { return !checking_; });
      continue;
    }
    // A read starting now may use a look that began within the interval.
    if (ticks(Clock::now()) < validUntil_.load()) return generation_.load();
    switch (lookLocked(ctx, lock, prune)) {
      case Look::kDone:
        return generation_.load();
      case Look::kFailed:
        return std::nullopt;
      case Look::kOvertaken:
        break;
    }
  }
}

void ConfigCache::askLookAhead() {
  // Read first: every read of the interval's second half passes here.
  if (lookAheadAsked_.load(std::memory_order_relaxed) || lookAheadAsked_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    lookAheadWanted_ = true;
    if (!lookAhead_.joinable()) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      lookAheadCtx_ = ctx;
      stopLookAhead_ = cancel;
      lookAhead_ = std::thread([this] { lookAheadLoop(); });
    }
  }
  lookAheadCv_.notify_one();
}

void ConfigCache::lookAheadLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    lookAheadCv_.wait(lock, [&] { return lookAheadWanted_ || stopping_; });
    if (stopping_) return;
    lookAheadWanted_ = false;
    // A reader's own look may have made this one needless.
    if (checking_ || ticks(Clock::now()) < lookAheadAt_.load()) {
      lookAheadAsked_.store(false);
      continue;
    }
    std::optional<std::string> prune;
    if (lookLocked(*lookAheadCtx_, lock, prune) != Look::kDone) lookAheadAsked_.store(false);
    if (prune) {
      lock.unlock();
      (void)pool_.Exec(*lookAheadCtx_, kPruneStatement, *prune);
      lock.lock();
    }
  }
}

Result<Rows> ConfigCache::Query(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  std::string_view key = entryKey(sql, params);
  Shard& shard = shardFor(key);
  std::optional<uint64_t> generation;
  std::optional<std::string> prune;
  // The entries a look vouches for are read without the look's lock; the
  // generation is read after the bound, which a look stores after its drops.
  const int64_t now = ticks(Clock::now());
  ConfigReadScope* scope = nullptr;
  if (const auto* s = ctx.Value(kConfigReadScopeKey); s != nullptr) scope = s->get();
  const int64_t validUntil = validUntil_.load();
  if (now < validUntil) {
    generation = generation_.load();
    if (now >= lookAheadAt_.load()) askLookAhead();
  } else if (scope != nullptr && validUntil != 0 && now < scope->until.load() &&
             scope->generation.load() == generation_.load()) {
    // A later read of a request whose first read's look still stands (a
    // failed look or a change of this process leaves no bound).
    generation = scope->generation.load();
  } else {
    std::unique_lock lock(mu_);
    generation = validate(ctx, lock, prune);
  }
  if (scope != nullptr && generation && scope->until.load() == 0) {
    scope->generation.store(*generation);
    scope->until.store(now + std::chrono::duration_cast<Clock::duration>(kConfigScopeHold).count());
  }
  // Every log row visible in a snapshot LogKeep old committed at least that
  // long ago; a failure leaves them for the next prune.
  if (prune) (void)pool_.Exec(ctx, kPruneStatement, *prune);
  if (generation) {
    if (const frontEntry& e = frontSlot(key); e.cache == this && e.generation == *generation && e.key == key) {
      // The shard's order still learns of the use, unless another thread
      // holds its lock: then the use goes unrecorded rather than waited for.
      if (std::unique_lock lock(shard.mu, std::try_to_lock); lock.owns_lock()) {
        if (auto it = shard.entries.find(key); it != shard.entries.end()) {
          shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
        }
      }
      return e.rows;
    }
    std::lock_guard lock(shard.mu);
    // A drop whose generation this read already has but that has not yet
    // reached the shard leaves entries from before its change: neither
    // served nor kept in the thread's front under the new generation.
    if (auto it = shard.entries.find(key); it != shard.entries.end() && shard.droppedAt >= *generation) {
      shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
      if (shard.droppedAt == *generation) remember(this, *generation, key, it->second->second);
      return it->second->second;
    }
  }
  // The key's buffer is the thread's: the statement below may reuse it.
  const std::string owned(key);
  VORERERO_TRY(Rows rows, pool_.QueryParams(ctx, sql, params));
  if (generation) {
    store(shard, owned, rows, *generation);
    if (generation_.load() == *generation) remember(this, *generation, owned, rows);
  }
  return rows;
}

}  // namespace vorerero::pdb
