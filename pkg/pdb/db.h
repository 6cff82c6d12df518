// DB: the database handle every database user holds: the main pool, the
// server's Flavor and XPG, a second lightweight pool to the same database.
// A small value, copied freely; all copies share the pools.
//
// Thread safety: safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/pdb/config_cache.h"
#include "pkg/pdb/pool.h"
#include "pkg/pdb/tx.h"

namespace vorerero::pdb {

// Which server answers. Code that must send different SQL tests it.
enum class Flavor { kPostgres, kCockroachDB };

// "postgres" or "cockroachdb".
std::string_view FlavorName(Flavor f);

// The server behind pool (or tx): CockroachDB shows its crdb_internal schema.
Result<Flavor> DetectFlavor(const Context& ctx, const Pool& pool);
Result<Flavor> DetectFlavor(Tx& tx);

class DB {
 public:
  DB() = default;
  DB(Pool main, Flavor flavor, Pool xpg) : main_(std::move(main)), flavor_(flavor), xpg_(std::move(xpg)) {}

  // The main pool; its statements pass the query hooks.
  const Pool& Main() const { return main_; }
  Flavor flavor() const { return flavor_; }
  // The lightweight pool; its statements are not logged.
  const Pool& XPG() const { return xpg_; }

  Result<Tx> Begin(const Context& ctx) const { return main_.Begin(ctx); }
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) const {
    return main_.Query(ctx, sql, args...);
  }
  template <class... A>
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const A&... args) const {
    return main_.Exec(ctx, sql, args...);
  }
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const A&... args) const {
    return main_.QueryRow(ctx, sql, args...);
  }

  // A copy whose configuration reads go through one new ConfigCache, shared
  // by its copies; other handles on the same database keep their own. On
  // CockroachDB, which keeps no change log, the copy caches nothing.
  DB WithConfigCache(ConfigCache::Options options) const {
    DB db = *this;
    if (flavor_ != Flavor::kCockroachDB) db.config_ = std::make_shared<ConfigCache>(main_, options);
    return db;
  }
  // A read of configuration tables only (see ConfigCache): from memory on a
  // handle with a cache, else from the main pool.
  Result<Rows> ConfigQueryParams(const Context& ctx, std::string_view sql, std::span<const Param> params) const {
    return config_ ? config_->Query(ctx, sql, params) : main_.QueryParams(ctx, sql, params);
  }
  template <class... A>
  Result<Rows> ConfigQuery(const Context& ctx, std::string_view sql, const A&... args) const {
    auto p = detail::Bind(args...);
    return ConfigQueryParams(ctx, sql, p);
  }
  // This process committed a configuration change (call after the commit).
  void ConfigChanged() const {
    if (config_) config_->Invalidate();
  }

  // Closes both pools (the shutdown hook of start-up).
  void Close() const {
    main_.Close();
    xpg_.Close();
  }

 private:
  Pool main_;
  Flavor flavor_ = Flavor::kPostgres;
  Pool xpg_;
  std::shared_ptr<ConfigCache> config_;
};

}  // namespace vorerero::pdb
