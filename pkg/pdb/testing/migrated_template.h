// The migrated template database of a test binary: made and migrated once on
// first use, then copied per test (CREATE DATABASE ... TEMPLATE), which is
// far quicker than migrating each test's database.
#pragma once

#include <cstdlib>
#include <string>

#include "pkg/pdb/connect.h"
#include "pkg/pdb/dsn.h"
#include "tests/pgtest/pgtest.h"

namespace vorerero::pdb::testing {

class MigratedTemplate {
 public:
  static MigratedTemplate& Get() {
    static MigratedTemplate* t = new MigratedTemplate();
    return *t;
  }
  const pgtest::TestDatabase& db() const { return db_; }
  // Why the migration failed, or "".
  const std::string& error() const { return error_; }

 private:
  MigratedTemplate() {
    if (!db_.Ok()) return;
    auto migrated = Connect(Context::Background(), db_.URL(), nullptr, false);
    if (!migrated) {
      error_ = migrated.error().Message();
      return;
    }
    migrated->Close();
  }
  pgtest::TestDatabase db_{"migrated_template"};
  std::string error_;
};

// A pool on the database at url (a test's own URL: one that does not parse
// is a broken test, so it aborts).
inline Pool PoolForURL(const std::string& url, int max_conns) {
  auto dsn = ParseDSN(url);
  if (!dsn) std::abort();
  return Pool(PoolConfig{.Params = dsn->ConnParams(), .MaxConns = max_conns});
}

}  // namespace vorerero::pdb::testing
