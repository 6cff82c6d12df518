// The test harness's own check: the throwaway server is reachable, each
// suite gets a database of its own, and that database has the collation and
// encoding the system demands.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "tests/pgtest/pgtest.h"

namespace vorerero::pgtest {
namespace {

std::string QueryOne(const std::string& conninfo, const char* sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* res = PQexec(conn, sql);
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) out = PQgetvalue(res, 0, 0);
    PQclear(res);
  }
  PQfinish(conn);
  return out;
}

TEST(PgHarnessTest, FreshDatabaseIsIsolatedAndCollatedC) {
  TestDatabase a("harness"), b("harness");
  PGTEST_REQUIRE(a);
  PGTEST_REQUIRE(b);
  EXPECT_NE(a.Name(), b.Name());
  EXPECT_EQ(QueryOne(a.ConnInfo(), "SELECT datcollate FROM pg_database WHERE datname = current_database()"), "C");
  EXPECT_EQ(
      QueryOne(a.URL(), "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = current_database()"),
      "UTF8");
  ASSERT_EQ(a.Exec("CREATE TABLE only_in_a (x int)"), "");
  EXPECT_EQ(QueryOne(b.ConnInfo(), "SELECT count(*) FROM pg_tables WHERE tablename = 'only_in_a'"), "0");
  EXPECT_EQ(QueryOne(a.ConnInfo(), "SHOW server_version_num").substr(0, 2), "15");
}

}  // namespace
}  // namespace vorerero::pgtest
