// ConfigCache: the rows of configuration reads kept in memory while no
// configuration change has become visible.
//
// Every configuration table has a statement trigger that inserts the
// changing transaction's id into config_changes, so any change (of any
// process, or typed by hand) is logged exactly when it commits; concurrent
// changes insert rows of their own and never conflict there. A look at the
// log keeps the database snapshot it ran in and asks whether any logged
// transaction is visible now that was not visible in the previous look's
// snapshot: if so, every entry is dropped. A look vouches for the entries
// for CheckInterval from its start. A read past half of that asks a thread
// of the cache to look again and is served at once; only a read past the
// whole interval (the first after a quiet spell) waits for a look. A
// change made through this process calls Invalidate after its commit,
// which drops every entry at once and makes the next read look at the log.
//
// Bound: a change committed at T is seen by every read that starts at or
// after T + CheckInterval, on every process, except the later reads of a
// request that started before (config_scope.h), which stand on its first
// read's look for at most kConfigScopeHold. While the log cannot be read
// nothing cached is served (the entries stay, still tied to the last good
// snapshot, which the next good look compares against); a look that failed
// only because its caller's context ended changes nothing for the others.
// Log rows are pruned once visible in a snapshot at least LogKeep old; a
// look whose previous snapshot is LogKeep/2 old or more drops every entry,
// since rows it should compare with may be gone.
//
// Past MaxEntries the least recently used entry goes (least recently used
// within one of up to 16 shards, each with its own lock and a share of the
// bound, so readers of different entries do not wait for each other).
// Empty results (a bucket or policy that does not exist) are entries like
// any other.
//
// Only statements over the logged tables may be cached; a statement that
// reads anything else would stay stale for as long as the log is quiet.
//
// Thread safety: safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/pdb/pool.h"
#include "pkg/pdb/rows.h"

namespace vorerero::pdb {

class ConfigCache {
 public:
  struct Options {
    // How long a successful look at the log vouches for the entries.
    std::chrono::milliseconds CheckInterval{5};
    // Past this many entries the least recently used one goes.
    size_t MaxEntries = 4096;
    // How long log rows are kept once committed, at least.
    std::chrono::milliseconds LogKeep{60'000};
  };

  // The look at the log: the snapshot it ran in, and whether a logged
  // transaction is visible in it that was not in $1 (or the ids went back:
  // another database answers).
  static constexpr std::string_view kCheckStatement =
      "SELECT pg_current_snapshot()::text, pg_snapshot_xmax(pg_current_snapshot()) < "
      "pg_snapshot_xmin($1::pg_snapshot) OR EXISTS (SELECT 1 FROM config_changes WHERE xid >= "
      "pg_snapshot_xmin($1::pg_snapshot) AND NOT pg_visible_in_snapshot(xid, $1::pg_snapshot))";

  ConfigCache(Pool pool, Options options);
  ~ConfigCache();  // stops the cache's look thread
  ConfigCache(const ConfigCache&) = delete;
  ConfigCache& operator=(const ConfigCache&) = delete;

  // The rows of a read-only statement, from memory while the log is quiet.
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Param> params);
  // This process committed a configuration change: nothing cached before it
  // is served again.
  void Invalidate();

  const Options& options() const { return options_; }
  // How many entries are held.
  size_t Size() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Lru = std::list<std::pair<std::string, Rows>>;  // most recently used first
  struct Shard {
    mutable std::mutex mu;  // guards the members below
    Lru lru;
    std::unordered_map<std::string_view, Lru::iterator> entries;  // keys point into lru
    // The generation of the last drop: until a drop has reached the shard,
    // its entries are older than the generation already moved.
    uint64_t droppedAt = 0;
  };

  static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  Shard& shardFor(std::string_view key);
  // Waits for a look at the log in flight, or makes one when the last no
  // longer vouches for a read starting now; the generation the caller may
  // fill under, or none when nothing cached may be served to it.
  // Sets prune to a snapshot whose visible log rows may now be deleted.
  std::optional<uint64_t> validate(const Context& ctx, std::unique_lock<std::mutex>& lock,
                                   std::optional<std::string>& prune);
  // One look at the log (mu_ held, released during the statement).
  enum class Look { kDone, kFailed, kOvertaken /* by an Invalidate */ };
  Look lookLocked(const Context& ctx, std::unique_lock<std::mutex>& lock, std::optional<std::string>& prune);
  // Keeps the look's snapshot for a later prune, and gives the kept one
  // once it is LogKeep old.
  std::optional<std::string> pruneDueLocked(const std::string& snapshot, Clock::time_point lookEnded);
  void markInvalid();
  void dropAll();
  void store(Shard& shard, std::string_view key, const Rows& rows, uint64_t generation);
  // Asks the look thread for a look ahead of the interval's end.
  void askLookAhead();
  void lookAheadLoop();

  Pool pool_;
  const Options options_;
  std::vector<std::unique_ptr<Shard>> shards_;
  size_t shardMax_;  // entries per shard
  // Read without mu_: until when (Clock ticks) the last look vouches for the
  // entries, 0 when it does not; from when a look ahead is due; the
  // generation, which moves whenever the entries are dropped. A look stores
  // validUntil_ only after the drops it caused.
  std::atomic<int64_t> validUntil_{0};
  std::atomic<int64_t> lookAheadAt_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> lookAheadAsked_{false};

  mutable std::mutex mu_;                // guards the members below
  std::condition_variable cv_;           // signals the end of a look at the log
  std::optional<std::string> snapshot_;  // of the last good look; none before the first
  Clock::time_point snapshotAt_;         // when that look began
  bool checking_ = false;
  std::optional<std::string> pruneSnapshot_;
  Clock::time_point pruneAt_;  // when pruneSnapshot_'s look had ended
  // The look thread: started at the first look ahead, ended by the destructor.
  std::condition_variable lookAheadCv_;
  bool lookAheadWanted_ = false;
  bool stopping_ = false;
  std::optional<Context> lookAheadCtx_;
  CancelFunc stopLookAhead_;
  std::thread lookAhead_;
};

}  // namespace vorerero::pdb
