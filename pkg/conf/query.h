// Package-internal: statements on a transaction or, outside one, on the
// main pool or (for the configuration store's reads) through the handle's
// configuration cache. A std::vector binds as an array; a statement casts a
// UUID array ($1::uuid[]).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/uuid.h"
#include "pkg/pdb/db.h"

namespace vorerero::conf::detail {

class Querier {
 public:
  explicit Querier(pdb::Tx& tx) : tx_(&tx) {}
  // Reads of any table (the object registry's among them): never cached.
  Querier(const Context& ctx, const pdb::DB& db) : ctx_(&ctx), db_(&db) {}
  // Reads of the configuration tables only, which their triggers version:
  // they may come from the handle's configuration cache.
  static Querier ConfigReads(const Context& ctx, const pdb::DB& db) {
    Querier q(ctx, db);
    q.cached_ = true;
    return q;
  }

  Result<pdb::Rows> Run(std::string_view sql, std::span<const pdb::Param> params) {
    if (tx_) return tx_->QueryParams(sql, params);
    return cached_ ? db_->ConfigQueryParams(*ctx_, sql, params) : db_->Main().QueryParams(*ctx_, sql, params);
  }
  template <class... A>
  Result<pdb::Rows> Query(std::string_view sql, const A&... args) {
    std::array<pdb::Param, sizeof...(A)> params{pdb::Param(args)...};
    return Run(sql, params);
  }
  // The first column of the first row as an integer (a count).
  template <class... A>
  Result<int64_t> Count(std::string_view sql, const A&... args) {
    VORERERO_TRY(auto rows, Query(sql, args...));
    if (rows.empty()) return Unexpected(pdb::ErrNoRows);
    return (rows)[0].template Get<int64_t>(0);
  }
  template <class... A>
  Error Exec(std::string_view sql, const A&... args) {
    auto rows = Query(sql, args...);
    return rows ? Error() : rows.error();
  }

 private:
  pdb::Tx* tx_ = nullptr;
  const Context* ctx_ = nullptr;
  const pdb::DB* db_ = nullptr;
  bool cached_ = false;
};

// "SELECT query failed: <err>" for reads outside a transaction.
Error selectFailed(const Error& err);

}  // namespace vorerero::conf::detail
