// One libpq connection with its cache of prepared statements. Internal to
// the package: callers hold a Conn, Tx or Pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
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

namespace vorerero::pdb::detail {

class CancelSlot;

// libpq connection keywords and values.
using ConnParams = std::vector<std::pair<std::string, std::string>>;

// The time opening a connection may take when the parameters set no
// connect_timeout (0 there means no limit but the context's).
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
// Prepared statements kept per connection unless configured otherwise.
inline constexpr int kDefaultMaxPreparedStatements = 256;

// Thread safety: one thread at a time (the pool hands it out exclusively).
class Connection {
 public:
  // Opens a connection; fails when ctx ends or connect_timeout passes
  // first. Every session runs with TimeZone UTC, DateStyle ISO and
  // bytea_output hex, whatever the server's or database's defaults: the
  // row decoding reads those forms. At most max_prepared statements stay
  // prepared; the least recently used is deallocated past that.
  static Result<std::unique_ptr<Connection>> Open(const Context& ctx, const ConnParams& params, int max_prepared);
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
  // False once the connection to the server is lost.
  bool Alive() const;
  // Takes in, without blocking, what the server sent while the connection
  // sat idle; false when that shows the server closed it (a restart, a
  // terminated backend, an idle timeout).
  bool Probe();

 private:
  Connection(pg_conn* conn, std::shared_ptr<CancelSlot> cancel, int max_prepared);
  Result<std::string> Prepared(std::string_view sql, std::span<const Param> params);
  void EvictPrepared();
  Result<Rows> Collect(const Context& ctx);
  Error ConnError() const;

  struct Statement {
    std::string name;
    std::list<std::string>::iterator use;  // its place in lru_
  };

  pg_conn* conn_;
  std::shared_ptr<CancelSlot> cancel_;
  const int max_prepared_;
  std::unordered_map<std::string, Statement> prepared_;  // key: sql + parameter types
  std::list<std::string> lru_;                           // keys, most recently used first
  uint64_t next_statement_ = 0;
};

}  // namespace vorerero::pdb::detail
