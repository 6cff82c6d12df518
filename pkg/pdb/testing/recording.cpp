/*
 * Builds pool settings and pools from a test database's URL, with the port or the database name
 * swapped on request; a URL that does not parse aborts the process.
 */
#include "pkg/pdb/testing/recording.h"

#include <cstdlib>

#include "pkg/pdb/dsn.h"

namespace vorerero::pdb::testing {

namespace {

PoolConfig configOf(const std::string& url, int max_conns, int port) {
  auto dsn = ParseDSN(url);
  if (!dsn) std::abort();
  // Zero keeps the URL's own port.
  if (port) dsn->Port = static_cast<uint16_t>(port);
  return PoolConfig{.Params = dsn->ConnParams(), .MaxConns = max_conns};
}

}  // namespace

PoolConfig ConfigFor(const pgtest::TestDatabase& db, int max_conns, int port) {
  return configOf(db.URL(), max_conns, port);
}

Pool PoolFor(const pgtest::TestDatabase& db, int max_conns) { return Pool(ConfigFor(db, max_conns)); }

Pool PoolFor(const pgtest::TestDatabase& db, const std::string& database, int max_conns) {
  return Pool(configOf(URLWithDatabase(db, database), max_conns, 0));
}

std::string URLWithDatabase(const pgtest::TestDatabase& db, const std::string& name) {
  std::string url = db.URL();
  size_t q = url.find('?');
  // Searches backwards from the '?', because a query value may hold slashes too: with name b,
  // h/a?host=/tmp becomes h/b?host=/tmp.
  size_t slash = url.rfind('/', q);
  return url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
}

}  // namespace vorerero::pdb::testing
