// ConfigCache: the rows of configuration reads kept in memory while no
// configuration change has become visible.
//
// Every configuration table has a statement trigger that inserts the
// changing transaction's id into config_changes, so any change (of any
// process, or typed by hand) is logged exactly when it commits; concurrent
// changes insert rows of their own and never conflict there. A look at the
// log keeps the database snapshot it ran in and asks whether any logged
// transaction is visible now that was not visible in the previous look's
// snapshot: if so, every entry is dropped. A read looks again once
// CheckInterval has passed since the last good look began. A change made
// through this process calls Invalidate after its commit, which drops every
// entry at once and makes the next read look at the log.
//
// Bound: a change committed at T is seen by every read that starts at or
// after T + CheckInterval, on every process. While the log cannot be read
// nothing cached is served (the entries stay, still tied to the last good
// snapshot, which the next good look compares against); a look that failed
// only because its caller's context ended changes nothing for the others.
// Log rows are pruned once visible in a snapshot at least LogKeep old; a
// look whose previous snapshot is LogKeep/2 old or more drops every entry,
// since rows it should compare with may be gone.
//
// Past MaxEntries the least recently used entry goes. Empty results (a
// bucket or policy that does not exist) are entries like any other.
//
// Only statements over the logged tables may be cached; a statement that
// reads anything else would stay stale for as long as the log is quiet.
//
// Thread safety: safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

  ConfigCache(Pool pool, Options options) : pool_(std::move(pool)), options_(options) {}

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

  // Waits for a look at the log in flight, or makes one when the last is too
  // old; the generation the caller may fill under, or none when nothing
  // cached may be served to it.
  // Sets prune to a snapshot whose visible log rows may now be deleted.
  std::optional<uint64_t> validate(const Context& ctx, std::unique_lock<std::mutex>& lock,
                                   std::optional<std::string>& prune);
  // Keeps the look's snapshot for a later prune, and gives the kept one
  // once it is LogKeep old.
  std::optional<std::string> pruneDueLocked(const std::string& snapshot, Clock::time_point lookEnded);
  void dropLocked();
  void storeLocked(std::string key, Rows rows);

  Pool pool_;
  const Options options_;
  mutable std::mutex mu_;       // guards the members below
  std::condition_variable cv_;  // signals the end of a look at the log
  Lru lru_;
  std::unordered_map<std::string_view, Lru::iterator> entries_;  // keys point into lru_
  uint64_t generation_ = 0;                                      // moves whenever the entries are dropped
  std::optional<std::string> snapshot_;                          // of the last good look; none before the first
  Clock::time_point snapshotAt_;                                 // when that look began
  bool valid_ = false;                                           // the last look succeeded and nothing forces one
  bool checking_ = false;
  std::optional<std::string> pruneSnapshot_;
  Clock::time_point pruneAt_;  // when pruneSnapshot_'s look had ended
};

}  // namespace vorerero::pdb
