// One libpq connection with its cache of prepared statements. Internal to
// the package: callers hold a Conn, Tx or Pool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/pdb/param.h"
#include "pkg/pdb/rows.h"

struct pg_conn;
struct pg_cancel;

namespace vorerero::pdb::detail {

// libpq connection keywords and values.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

// Thread safety: one thread at a time (the pool hands it out exclusively).
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const ConnParams& params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement. With parameters it is prepared once per connection
  // (cached by its text); without, it runs as an unnamed statement. A
  // context that ends while the statement runs cancels it on the server.
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params);

  // False once the connection is unusable or left inside a transaction;
  // the pool then drops it instead of handing it out again.
  bool Reusable() const;

 private:
  Connection(pg_conn* conn, pg_cancel* cancel) : conn_(conn), cancel_(cancel) {}
  Result<std::string> Prepared(std::string_view sql, std::span<const Param> params);
  Result<Rows> Collect(const Context& ctx);
  Error ConnError() const;

  pg_conn* conn_;
  pg_cancel* cancel_;
  std::unordered_map<std::string, std::string> prepared_;  // key: sql + types
  uint64_t next_statement_ = 0;
};

}  // namespace vorerero::pdb::detail
