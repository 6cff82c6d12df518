/*
 * Gives a test suite its own database: the constructor creates it over the server's conninfo, Exec
 * works inside it, and the destructor drops it. Settings come from environment variables, read
 * again at each use. SQL goes through one helper that connects, runs the text and disconnects, so
 * no session state carries over between calls. Errors travel as strings, and an empty one means
 * success.
 */
#include "tests/pgtest/pgtest.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "pkg/base/encoding.h"
#include "pkg/base/random.h"

namespace vorerero::pgtest {

namespace {

// Unset and empty look the same to callers, so an empty VORERERO_TEST_REQUIRE_PG counts as not
// required.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};

std::string Run(const std::string& conninfo, const std::string& sql) {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(conninfo.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  PGresult* res = PQexec(conn.get(), sql.c_str());
  std::string err;
  auto st = PQresultStatus(res);
  // Copied into err first, because PQclear frees the message along with the result.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(res);
  PQclear(res);
  return err;
}

}  // namespace

bool Required() { return !Env("VORERERO_TEST_REQUIRE_PG").empty(); }

std::string ServerConnInfo() { return Env("VORERERO_TEST_PG"); }

int ServerPort() { return std::atoi(Env("VORERERO_TEST_PGPORT").c_str()); }

std::string RestartServer() {
  std::string cmd = Env("VORERERO_TEST_PGRESTART");
  if (cmd.empty()) return "VORERERO_TEST_PGRESTART is not set (run the tests through scripts/test.sh)";
  int rc = std::system((cmd + " >/dev/null").c_str());
  return rc == 0 ? "" : "restarting the server failed: " + cmd;
}

TestDatabase::TestDatabase(const std::string& prefix) {
  if (ServerConnInfo().empty()) {
    error_ = "VORERERO_TEST_PG is not set (run the tests through scripts/test.sh)";
    return;
  }
  std::string safe;
  for (char c : prefix)
    safe.push_back(std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_');
  // At most 2 + 40 + 1 + 12 = 55 characters, under PostgreSQL's 63-byte limit for names, so the
  // random suffix is not cut off.
  name_ = "t_" + safe.substr(0, 40) + "_" + encoding::HexEncode(random::Bytes(6));
  error_ = Run(ServerConnInfo(),
               "CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'");
}

TestDatabase::~TestDatabase() {
  // FORCE ends sessions still open on the database, which would otherwise block the drop.
  if (Ok()) Run(ServerConnInfo(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string TestDatabase::ConnInfo() const {
  return "host=" + Env("VORERERO_TEST_PGHOST") + " port=" + Env("VORERERO_TEST_PGPORT") +
         " user=" + Env("VORERERO_TEST_PGUSER") + " dbname=" + name_;
}

std::string TestDatabase::URL() const {
  return "postgres://" + Env("VORERERO_TEST_PGUSER") + "@127.0.0.1:" + Env("VORERERO_TEST_PGPORT") + "/" + name_ +
         "?sslmode=disable";
}

std::string TestDatabase::Exec(const std::string& sql) const { return Run(ConnInfo(), sql); }

}  // namespace vorerero::pgtest
