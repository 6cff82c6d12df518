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

  bool InTx() const { return tx_ != nullptr; }
  pdb::Tx* tx() const { return tx_; }
  const Context& ctx() const { return tx_ ? tx_->Ctx() : *ctx_; }

  template <class... A>
  Result<pdb::Rows> Query(std::string_view sql, const A&... args) const {
    return tx_ ? tx_->Query(sql, args...) : db_->Query(*ctx_, sql, args...);
  }
  // A read of configuration tables only (the bucket policies): outside a
  // transaction it may come from the handle's configuration cache.
  template <class... A>
  Result<pdb::Rows> ConfigQuery(std::string_view sql, const A&... args) const {
    return tx_ ? tx_->Query(sql, args...) : db_->ConfigQuery(*ctx_, sql, args...);
  }
  template <class... A>
  Result<pdb::Row> QueryRow(std::string_view sql, const A&... args) const {
    return tx_ ? tx_->QueryRow(sql, args...) : db_->QueryRow(*ctx_, sql, args...);
  }
  template <class... A>
  Result<int64_t> Exec(std::string_view sql, const A&... args) const {
    return tx_ ? tx_->Exec(sql, args...) : db_->Exec(*ctx_, sql, args...);
  }

 private:
  const Context* ctx_ = nullptr;
  const pdb::DB* db_ = nullptr;
  pdb::Tx* tx_ = nullptr;
};

}  // namespace vorerero::iamsys
