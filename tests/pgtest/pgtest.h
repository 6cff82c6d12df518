// A fresh PostgreSQL database for one test suite, on the throwaway server
// that scripts/test.sh starts (VORERERO_TEST_PG*).
//
// When the server is missing the suite is skipped, unless
// VORERERO_TEST_REQUIRE_PG is set (as the test script does), in which case
// it fails.
#pragma once

#include <string>

namespace vorerero::pgtest {

class TestDatabase {
 public:
  // Creates a database named after prefix plus a random suffix. On failure
  // Ok() is false and Error() says why.
  explicit TestDatabase(const std::string& prefix);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }

  // libpq key/value form: "host=... port=... user=... dbname=...".
  std::string ConnInfo() const;
  // URL form: "postgres://user@127.0.0.1:port/name?sslmode=disable".
  std::string URL() const;

  // Runs one statement on this database; returns "" or the error text.
  std::string Exec(const std::string& sql) const;

 private:
  std::string name_;
  std::string error_;
};

// True when the harness requires the database (the suite must not skip).
bool Required();
// The server's conninfo for the "postgres" database, or "" when absent.
std::string ServerConnInfo();
// The server's loopback port, 0 when absent.
int ServerPort();
// Restarts the server (fast shutdown: every session ends) and waits until
// it accepts connections again; returns "" or what went wrong. Only for a
// test that runs alone: every other session on the server ends.
std::string RestartServer();

}  // namespace vorerero::pgtest

// In a test body or SetUp: skip or fail when db is unusable.
#define PGTEST_REQUIRE(db)                                        \
  do {                                                            \
    if (!(db).Ok()) {                                             \
      if (::vorerero::pgtest::Required()) FAIL() << (db).Error(); \
      GTEST_SKIP() << "no test PostgreSQL: " << (db).Error();     \
    }                                                             \
  } while (0)
