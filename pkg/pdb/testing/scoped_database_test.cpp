#include "pkg/pdb/testing/scoped_database.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/pdb/migrate/runner.h"

namespace vorerero::pdb::testing {
namespace {

// Databases of that name on the test server; -1 when it cannot tell.
int64_t databasesNamed(const std::string& name) {
  Pool server = PoolForURL(URLWithDatabase(MigratedTemplate::Get().db(), "postgres"), 1);
  auto row = server.QueryRow(Context::Background(), "SELECT count(*) FROM pg_database WHERE datname = $1", name);
  int64_t n = row ? row->Get<int64_t>(0).value_or(-1) : -1;
  server.Close();
  return n;
}

TEST(ScopedDatabaseTest, IsAMigratedCopyDroppedWithItsScope) {
  std::string name;
  {
    ScopedDatabase a("t_scoped_");
    SCOPED_DATABASE_REQUIRE(a);
    ScopedDatabase b("t_scoped_");
    ASSERT_TRUE(b.Ok()) << b.Error();
    name = a.Name();
    EXPECT_EQ(name.rfind("t_scoped_", 0), 0u);
    EXPECT_NE(a.Name(), b.Name());
    EXPECT_NE(a.URL().find("/" + name), std::string::npos);

    Pool pool = a.NewPool(2);
    EXPECT_EQ(migrate::CurrentVersion(Context::Background(), pool), 24);
    // Each copy is its own: a row written to one is not in the other.
    EXPECT_OK(pool.Exec(Context::Background(), "DELETE FROM gateways"));
    Pool other = b.NewPool(1);
    auto row = other.QueryRow(Context::Background(), "SELECT count(*) FROM gateways");
    ASSERT_OK(row);
    EXPECT_EQ(row->Get<int64_t>(0).value_or(-1), 1);
    // A pool still open on it does not keep the database alive.
    EXPECT_EQ(databasesNamed(name), 1);
    other.Close();
  }
  EXPECT_EQ(databasesNamed(name), 0);
}

}  // namespace
}  // namespace vorerero::pdb::testing
