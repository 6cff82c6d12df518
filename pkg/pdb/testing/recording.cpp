#include "pkg/pdb/testing/recording.h"

#include <cstdlib>

#include "pkg/pdb/dsn.h"

namespace vorerero::pdb::testing {

Pool PoolFor(const pgtest::TestDatabase& db, int max_conns) {
  auto dsn = ParseDSN(db.URL());
  if (!dsn) std::abort();
  return Pool(PoolConfig{.Params = dsn->ConnParams(), .MaxConns = max_conns});
}

std::string URLWithDatabase(const pgtest::TestDatabase& db, const std::string& name) {
  std::string url = db.URL();
  size_t q = url.find('?');
  size_t slash = url.rfind('/', q);
  return url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
}

}  // namespace vorerero::pdb::testing
