// Where a statement of the service runs: an operation's own transaction, or
// the pool for reads outside one. Look-ups inside an operation use its
// transaction, so an operation never waits for a second connection.
#pragma once

#include "pkg/pdb/db.h"
#include "pkg/pdb/tx.h"

namespace vorerero::iamsys {

class Querier {
 public:
  Querier(const Context& ctx, const pdb::DB& db) : ctx_(&ctx), db_(&db) {}
  explicit Querier(pdb::Tx& tx) : tx_(&tx) {}
  // The request path's look-ups (keys, users, policies, groups): every read
  // comes from the handle's configuration cache, whose log covers the IAM
  // tables.
  static Querier CachedReads(const Context& ctx, const pdb::DB& db) {
    Querier q(ctx, db);
    q.cached_ = true;
    return q;
  }

  bool InTx() const { return tx_ != nullptr; }
  pdb::Tx* tx() const { return tx_; }
  const Context& ctx() const { return tx_ ? tx_->Ctx() : *ctx_; }

  template <class... A>
  Result<pdb::Rows> Query(std::string_view sql, const A&... args) const {
    if (tx_) return tx_->Query(sql, args...);
    return cached_ ? db_->ConfigQuery(*ctx_, sql, args...) : db_->Query(*ctx_, sql, args...);
  }
  // A read of configuration tables only (the bucket policies): outside a
  // transaction it may come from the handle's configuration cache.
  template <class... A>
  Result<pdb::Rows> ConfigQuery(std::string_view sql, const A&... args) const {
    return tx_ ? tx_->Query(sql, args...) : db_->ConfigQuery(*ctx_, sql, args...);
  }
  template <class... A>
  Result<pdb::Row> QueryRow(std::string_view sql, const A&... args) const {
    if (tx_ || !cached_) return tx_ ? tx_->QueryRow(sql, args...) : db_->QueryRow(*ctx_, sql, args...);
    VORERERO_TRY(auto rows, db_->ConfigQuery(*ctx_, sql, args...));
    if (rows.empty()) return Unexpected(pdb::ErrNoRows);
    return rows[0];
  }
  // Outside a transaction the change is this process's own: the cached
  // look-ups drop what they hold at once.
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) const {
    if (tx_) return tx_->Exec(sql, args...);
    auto r = db_->Exec(*ctx_, sql, args...);
    db_->ConfigChanged();
    return r;
  }

 private:
  const Context* ctx_ = nullptr;
  const pdb::DB* db_ = nullptr;
  pdb::Tx* tx_ = nullptr;
  bool cached_ = false;
};

}  // namespace vorerero::iamsys
