// ConfigCache: the rows of configuration reads kept in memory while the
// database's configuration version stays the same.
//
// Every configuration table has a statement trigger that bumps the one row
// of config_version inside the changing transaction, so any change (of any
// process, or typed by hand) moves the version exactly when it commits. A
// read looks at the version again once CheckInterval has passed since the
// last look began; a changed version drops every entry. A change made
// through this process calls Invalidate after its commit, which drops every
// entry at once and makes the next read look at the version.
//
// Bound: a change committed at T is seen by every read that starts at or
// after T + CheckInterval, on every process. While the version cannot be
// read nothing cached is served: reads go to the database.
//
// Only statements over the triggered tables may be cached; a statement that
// reads anything else would stay stale for as long as the version holds.
// The version row is locked from a transaction's first configuration write
// to its end, so a change's body must not wait for another connection's
// configuration write.
//
// Thread safety: safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/pdb/pool.h"
#include "pkg/pdb/rows.h"

namespace vorerero::pdb {

class ConfigCache {
 public:
  struct Options {
    // How long a successful look at the version vouches for the entries.
    std::chrono::milliseconds CheckInterval{5};
    // Past this many entries the cache starts again empty.
    size_t MaxEntries = 4096;
  };

  ConfigCache(Pool pool, Options options) : pool_(std::move(pool)), options_(options) {}

  // The rows of a read-only statement, from memory while the version holds.
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Param> params);
  // This process committed a configuration change: nothing cached before it
  // is served again.
  void Invalidate();

  const Options& options() const { return options_; }

 private:
  // Waits for a look at the version in flight, or makes one when the last
  // is too old; the generation the caller may fill under, or none when the
  // version is unknown.
  std::optional<uint64_t> validate(const Context& ctx, std::unique_lock<std::mutex>& lock);
  void dropLocked();

  Pool pool_;
  const Options options_;
  std::mutex mu_;               // guards the members below
  std::condition_variable cv_;  // signals the end of a look at the version
  std::unordered_map<std::string, Rows> entries_;
  uint64_t generation_ = 0;                          // moves whenever entries_ is dropped
  std::optional<int64_t> version_;                   // none: not known, the next read looks
  std::chrono::steady_clock::time_point checkedAt_;  // when the last good look began
  bool checking_ = false;
};

}  // namespace vorerero::pdb
