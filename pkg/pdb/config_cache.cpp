#include "pkg/pdb/config_cache.h"

namespace vorerero::pdb {

namespace {

// The statement with its bound values, each length-prefixed so that no two
// different calls share a key.
std::string entryKey(std::string_view sql, std::span<const Param> params) {
  std::string key(sql);
  for (const Param& p : params) {
    key.push_back('\0');
    key += std::to_string(p.Type());
    key.push_back(p.Binary() ? 'b' : 't');
    if (p.IsNull()) {
      key.push_back('N');
      continue;
    }
    key += std::to_string(p.Value()->size());
    key.push_back(':');
    key += *p.Value();
  }
  return key;
}

// A snapshot in which no transaction is visible: every logged one counts.
constexpr std::string_view kSeesNothing = "3:3:";

constexpr std::string_view kPruneStatement =
    "DELETE FROM config_changes WHERE xid < pg_snapshot_xmax($1::pg_snapshot) AND "
    "pg_visible_in_snapshot(xid, $1::pg_snapshot)";

struct look {
  std::string snapshot;
  bool changed = false;
};

Result<look> readLook(const Result<Rows>& rows) {
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return Unexpected(ErrNoRows);
  VORERERO_TRY(auto snapshot, (*rows)[0].Get<std::string>(0));
  VORERERO_TRY(bool changed, (*rows)[0].Get<bool>(1));
  return look{std::move(snapshot), changed};
}

}  // namespace

void ConfigCache::dropLocked() {
  entries_.clear();
  lru_.clear();
  ++generation_;
}

void ConfigCache::storeLocked(std::string key, Rows rows) {
  if (options_.MaxEntries == 0) return;
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second->second = std::move(rows);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(std::move(key), std::move(rows));
  entries_.emplace(lru_.front().first, lru_.begin());
  if (lru_.size() > options_.MaxEntries) {
    entries_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

size_t ConfigCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

void ConfigCache::Invalidate() {
  std::lock_guard lock(mu_);
  dropLocked();
  valid_ = false;
}

std::optional<std::string> ConfigCache::pruneDueLocked(const std::string& snapshot, Clock::time_point lookEnded) {
  if (pruneSnapshot_ && lookEnded - pruneAt_ < options_.LogKeep) return std::nullopt;
  std::optional<std::string> due = std::exchange(pruneSnapshot_, snapshot);
  pruneAt_ = lookEnded;
  return due;
}

std::optional<uint64_t> ConfigCache::validate(const Context& ctx, std::unique_lock<std::mutex>& lock,
                                              std::optional<std::string>& prune) {
  for (;;) {
    if (checking_) {
      cv_.wait(lock, [&] { return !checking_; });
      continue;
    }
    const auto now = Clock::now();
    if (valid_ && now - snapshotAt_ < options_.CheckInterval) return generation_;
    checking_ = true;
    const uint64_t before = generation_;
    const std::string previous = snapshot_.value_or(std::string(kSeesNothing));
    lock.unlock();
    // Run after `now`, so its snapshot holds every change committed before it.
    Result<look> seen = readLook(pool_.Query(ctx, kCheckStatement, previous));
    const auto ended = Clock::now();
    lock.lock();
    checking_ = false;
    cv_.notify_all();
    if (!seen) {
      // A look cut short by its caller's end says nothing of the log: the
      // next reader looks again, and the entries stay for the others.
      if (!ctx.Done()) valid_ = false;
      return std::nullopt;
    }
    // An Invalidate during the look may stand for a commit after it began.
    if (generation_ != before) continue;
    // Rows logged since the previous snapshot may have been pruned once the
    // two snapshots lie LogKeep apart; `ended` bounds this one's age.
    if (!snapshot_ || seen->changed || ended - snapshotAt_ >= options_.LogKeep / 2) dropLocked();
    snapshot_ = seen->snapshot;
    snapshotAt_ = now;
    valid_ = true;
    prune = pruneDueLocked(seen->snapshot, ended);
    return generation_;
  }
}

Result<Rows> ConfigCache::Query(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  std::string key = entryKey(sql, params);
  std::optional<uint64_t> generation;
  std::optional<std::string> prune;
  std::optional<Rows> hit;
  {
    std::unique_lock lock(mu_);
    generation = validate(ctx, lock, prune);
    if (generation) {
      if (auto it = entries_.find(key); it != entries_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        hit = it->second->second;
      }
    }
  }
  // Every log row visible in a snapshot LogKeep old committed at least that
  // long ago; a failure leaves them for the next prune.
  if (prune) (void)pool_.Exec(ctx, kPruneStatement, *prune);
  if (hit) return *std::move(hit);
  VORERERO_TRY(Rows rows, pool_.QueryParams(ctx, sql, params));
  if (!generation) return rows;
  std::lock_guard lock(mu_);
  // Rows read before a drop may be older than the change that caused it.
  if (generation_ != *generation) return rows;
  storeLocked(std::move(key), rows);
  return rows;
}

}  // namespace vorerero::pdb
