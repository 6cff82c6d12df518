// ScopedDatabase: a test's own migrated database, a copy of the binary's
// migrated template made in its constructor and dropped in its destructor.
#pragma once

#include <string>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/encoding.h"
#include "pkg/base/random.h"
#include "pkg/pdb/pool.h"
#include "pkg/pdb/testing/migrated_template.h"
#include "pkg/pdb/testing/recording.h"
#include "tests/pgtest/pgtest.h"

namespace vorerero::pdb::testing {

class ScopedDatabase {
 public:
  // Copies the template into a database named prefix plus a random suffix
  // (prefix: lower-case letters, digits and '_'). On failure Ok() is false
  // and Error() says why.
  explicit ScopedDatabase(const std::string& prefix) {
    const MigratedTemplate& tmpl = MigratedTemplate::Get();
    if (!tmpl.db().Ok()) {
      error_ = tmpl.db().Error();
      return;
    }
    if (!tmpl.error().empty()) {
      error_ = "migrating the template: " + tmpl.error();
      return;
    }
    std::string name = prefix + encoding::HexEncode(random::Bytes(6));
    server_ = PoolForURL(URLWithDatabase(tmpl.db(), "postgres"), 1);
    auto created = server_.Exec(Context::Background(),
                                "CREATE DATABASE " + name + " TEMPLATE " + tmpl.db().Name() + " STRATEGY FILE_COPY");
    if (!created) {
      error_ = "copying the template: " + created.error().Message();
      return;
    }
    name_ = std::move(name);
    url_ = URLWithDatabase(tmpl.db(), name_);
  }
  // Drops the database, ending the sessions still on it.
  ~ScopedDatabase() {
    if (!name_.empty()) (void)server_.Exec(Context::Background(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    server_.Close();
  }
  ScopedDatabase(const ScopedDatabase&) = delete;
  ScopedDatabase& operator=(const ScopedDatabase&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }
  // A new pool on the database.
  Pool NewPool(int max_conns) const { return PoolForURL(url_, max_conns); }

 private:
  Pool server_;  // on the server's "postgres" database, to create and drop
  std::string name_;
  std::string url_;
  std::string error_;
};

}  // namespace vorerero::pdb::testing

// In a test body or SetUp: skips (or fails, when the harness requires the
// server) without a test server; fails when the copy could not be made.
#define SCOPED_DATABASE_REQUIRE(sdb)                                        \
  do {                                                                      \
    PGTEST_REQUIRE(::vorerero::pdb::testing::MigratedTemplate::Get().db()); \
    ASSERT_TRUE((sdb).Ok()) << (sdb).Error();                               \
  } while (0)
