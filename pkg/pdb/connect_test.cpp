/*
 * Runs Connect against a PostgreSQL test database and checks what it leaves behind: the schema
 * version, seeded rows, log entries and flavor. Several tests call Connect twice, since the first
 * call migrates and the second then shows start-up on a current schema. RecordingLogger captures
 * the entries, which lets the tests check both what is logged and what must stay out. The test of
 * QueryLogEnabled needs no database and changes the process environment instead.
 */
#include "pkg/pdb/connect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "pkg/pdb/locale_check.h"
#include "pkg/pdb/migrate/runner.h"
#include "pkg/pdb/testing/recording.h"

namespace vorerero::pdb {
namespace {

using testing::RecordingLogger;

// GoogleTest builds a new fixture object for each test, so db_ is constructed anew and a schema
// migrated by one test isn't handed on through it to the next.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { PGTEST_REQUIRE(db_); }
  pgtest::TestDatabase db_{"pdb_connect"};
  Context ctx_ = Context::Background();
};

// A failed query or an unreadable value gives -1, which no count(*) can return, so an error can't
// pass for an expected number.
int64_t Count(const DB& db, const std::string& sql) {
  auto r = db.QueryRow(Context::Background(), sql);
  return r ? r->Get<int64_t>(0).value_or(-1) : -1;
}

TEST_F(ConnectTest, FreshDatabaseIsMigratedAndSecondConnectIsANoOp) {
  auto log = std::make_shared<RecordingLogger>();
  auto db = Connect(ctx_, db_.URL(), log, false);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(db->flavor(), Flavor::kPostgres);
  // The version is the latest migration's number, not the number of rows: it is 24 here while
  // vorerero_migrations holds 23 rows below.
  EXPECT_EQ(migrate::CurrentVersion(ctx_, db->Main()), 24);
  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "initialized the database");
  EXPECT_EQ(entries[1].Message, "migrated the database");
  EXPECT_EQ(entries[1].Level, "info");
  ASSERT_EQ(entries[1].Fields.size(), 2u);
  EXPECT_EQ(entries[1].Fields[0].Key, "oldVersion");
  // The int64_t matters: the field's value is a variant, and the comparison covers the type held
  // as well as the number.
  EXPECT_EQ(entries[1].Fields[0].Val, LogValue(int64_t{0}));
  EXPECT_EQ(entries[1].Fields[1].Key, "newVersion");
  EXPECT_EQ(entries[1].Fields[1].Val, LogValue(int64_t{24}));
  EXPECT_TRUE(db->XPG().Exec(ctx_, "SELECT 1").has_value());

  auto log2 = std::make_shared<RecordingLogger>();
  auto again = Connect(ctx_, db_.URL(), log2, false);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // With nothing pending and debug off, the second start-up has nothing to report.
  EXPECT_TRUE(log2->Entries().empty());
  EXPECT_EQ(Count(*again, "SELECT count(*) FROM vorerero_migrations"), 23);
  EXPECT_EQ(Count(*again, "SELECT count(*) FROM gateways"), 1);
}

TEST_F(ConnectTest, ConcurrentStartUpsMigrateOnce) {
  constexpr int kProcesses = 3;
  std::vector<Error> errs(kProcesses);
  {
    // The jthreads join at the end of this block, so errs is read only after every thread has
    // finished. Each thread writes just its own element, which is why no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kProcesses; ++i) {
      threads.emplace_back([&, i] {
        // Each thread opens its own pools, as separate processes would, so the migrations have to
        // be serialised through the database.
        auto db = Connect(Context::Background(), db_.URL(), nullptr, false);
        if (!db) errs[i] = db.error();
      });
    }
  }
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Message();
  auto db = Connect(ctx_, db_.URL(), nullptr, false);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM vorerero_migrations"), 23);
  // Together with the total above, 23 distinct versions in 23 rows mean that none was recorded
  // twice.
  EXPECT_EQ(Count(*db, "SELECT count(DISTINCT version) FROM vorerero_migrations"), 23);
  // The seeded rows are counted too: a migration body that ran twice could add a second user or
  // gateway even if the version table looked right.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM iam_users"), 1);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM gateways"), 1);
}

// A run-time parameter no server has, to take the fallback of the check.
constexpr std::string_view kMissingParameter = "vorerero_no_such_parameter";

// Each case breaks one condition and keeps the other: "cutf8" has the right encoding but a
// collation other than "C", while "ascii" and "latin1" have the right collation but another
// encoding.
TEST_F(ConnectTest, RefusesAWrongCollationOrEncoding) {
  struct Case {
    const char* suffix;
    const char* options;
    const char* want;
  } cases[] = {
      {"cutf8", "ENCODING 'UTF8' LC_COLLATE 'C.utf8' LC_CTYPE 'C'",
       "Vorerero requires a database initialised with the \"C\" locale"},
      {"ascii", "ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'",
       "Vorerero requires a database initialised with \"UTF8\" encoding"},
      {"latin1", "ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'",
       "Vorerero requires a database initialised with \"UTF8\" encoding"},
  };
  for (const auto& c : cases) {
    std::string name = db_.Name() + "_" + c.suffix;
    // PostgreSQL lets a new database differ from its template in encoding and locale only when the
    // template is template0.
    ASSERT_EQ(db_.Exec("CREATE DATABASE " + name + " TEMPLATE template0 " + c.options), "") << c.suffix;
    {
      auto db = Connect(ctx_, testing::URLWithDatabase(db_, name), nullptr, false);
      ASSERT_FALSE(db.has_value()) << c.suffix;
      EXPECT_EQ(db.error().Message(), c.want);
      // Where SHOW LC_COLLATE does not exist, pg_database answers instead.
      Pool pool = testing::PoolFor(db_, name);
      // The same message must come from the fallback path, so the refusal doesn't depend on which
      // source answered.
      EXPECT_EQ(detail::CheckLocale(ctx_, pool, kMissingParameter).Message(), c.want) << c.suffix;
    }
    // Runs after the block above has destroyed its pool; FORCE ends any session still connected,
    // which would otherwise make the DROP fail.
    db_.Exec("DROP DATABASE " + name + " WITH (FORCE)");
  }
  Pool good = testing::PoolFor(db_);
  // The accepting side: a good database passes through both sources, so the check can't succeed
  // above by refusing everything.
  EXPECT_FALSE(detail::CheckLocale(ctx_, good));
  EXPECT_FALSE(detail::CheckLocale(ctx_, good, kMissingParameter));
}

TEST_F(ConnectTest, DebugLogShowsStatementsButNeverValues) {
  // Migrates beforehand, so the recorded log below belongs to a start-up with no migrations left
  // to apply.
  ASSERT_TRUE(Connect(ctx_, db_.URL(), nullptr, false).has_value());
  auto log = std::make_shared<RecordingLogger>();
  auto db = Connect(ctx_, db_.URL(), log, true);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  const std::string secret = "hunter2-credential";
  ASSERT_TRUE(
      db->Exec(ctx_, "INSERT INTO secrets (key, value, salt) VALUES ($1, $2, $3)", "k", Bytes{secret}, Bytes{"salt"}));
  // Sends the secret through the second pool as well, whose statements must not show up in the log
  // at all.
  ASSERT_TRUE(db->XPG().Exec(ctx_, "SELECT $1::text", secret));
  bool logged_insert = false;
  for (const auto& e : log->Entries()) {
    if (e.Level != "debug") continue;
    EXPECT_EQ(e.Message, "SQL");
    ASSERT_EQ(e.Fields.size(), 1u);
    EXPECT_EQ(e.Fields[0].Key, "query");
    const std::string& query = std::get<std::string>(e.Fields[0].Val);
    // The secret was passed only as a bound value, so finding it here would mean that the hook
    // logged more than the statement text.
    EXPECT_EQ(query.find(secret), std::string::npos);
    if (query == "INSERT INTO secrets (key, value, salt) VALUES ($1, $2, $3)") logged_insert = true;
    EXPECT_EQ(query.find("SELECT $1::text"), std::string::npos) << "second pool is not logged";
  }
  // Without this the loop would also pass on an empty log, proving nothing about the hook.
  EXPECT_TRUE(logged_insert);

  // The counterpart with debug off: neither the start-up nor a later statement leaves an entry.
  auto quiet = std::make_shared<RecordingLogger>();
  auto plain = Connect(ctx_, db_.URL(), quiet, false);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->Exec(ctx_, "SELECT 1"));
  EXPECT_TRUE(quiet->Entries().empty());
}

TEST(QueryLogEnabledTest, OnlyTheExactValueOne) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true}, {"true", false}, {"yes", false}, {"01", false}, {"", false}, {nullptr, false}};
  // The empty string and nullptr are separate cases: a variable set to nothing and one that isn't
  // set. "01" shows that the text is compared, not a parsed number.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VORERERO_DEBUG", c.value, 1);
    } else {
      ::unsetenv("VORERERO_DEBUG");
    }
    EXPECT_EQ(QueryLogEnabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VORERERO_DEBUG");
}

TEST_F(ConnectTest, ATableInCrdbInternalMeansCockroachDB) {
  // The migrations are applied before the marker table exists, so the Connect that meets it has
  // none left to run.
  ASSERT_TRUE(Connect(ctx_, db_.URL(), nullptr, false).has_value());
  ASSERT_EQ(db_.Exec("CREATE SCHEMA crdb_internal"), "");
  ASSERT_EQ(db_.Exec("CREATE TABLE crdb_internal.marker (id INT)"), "");
  auto db = Connect(ctx_, db_.URL(), nullptr, false);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  // The server is the same as in the other tests; the added table alone changes the detected
  // flavor.
  EXPECT_EQ(db->flavor(), Flavor::kCockroachDB);
  EXPECT_EQ(FlavorName(db->flavor()), "cockroachdb");
}

TEST_F(ConnectTest, ParseErrorsComeBackUnchanged) {
  auto db = Connect(ctx_, "mysql://localhost/db", nullptr, false);
  ASSERT_FALSE(db.has_value());
  // The whole message is compared, so a prefix added by Connect would fail the test.
  EXPECT_EQ(db.error().Message(), "pdb: invalid scheme: mysql");
}

}  // namespace
}  // namespace vorerero::pdb
