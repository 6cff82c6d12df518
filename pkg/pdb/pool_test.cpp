/*
 * Runs a connection pool against a PostgreSQL test database and checks the values, errors and pool
 * state that come back. The fixture's pool serves the general cases; tests that need one
 * connection, a statement limit or a timeout build a second pool on the same database. Values are
 * bound as parameters, sent to the server and read back, so binding and decoding are tested
 * together. Other tests cover cancellation, transactions, hooks and closing. The tests that cancel
 * a running statement do it from a second thread, because the call that runs the statement blocks
 * the first.
 */
#include "pkg/pdb/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/tx.h"

namespace vorerero::pdb {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so pool_ goes before db_. Keep db_ declared first, or
// the pool would outlive the database it is connected to.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE(db_);
    pool_ = testing::PoolFor(db_);
  }
  pgtest::TestDatabase db_{"pdb_pool"};
  Pool pool_;
  Context ctx_ = Context::Background();
};

TEST_F(PoolTest, ValuesRoundTripThroughParametersAndColumns) {
  ASSERT_TRUE(pool_.Exec(ctx_,
                         "CREATE TABLE t (s TEXT, i BIGINT, b BOOL, d DOUBLE PRECISION, u UUID, ts TIMESTAMP, "
                         "tz TIMESTAMPTZ, raw BYTEA, n SMALLINT)"));
  const UUID u = UUID::NewRandom();
  // A leap day with six fractional digits: a wrong calendar step or a fraction cut to milliseconds
  // would break the comparisons below.
  const TimePoint ts = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 13h + 4min + 5s + 123456us;
  // The length is given because a string built from the bare literal would end at its leading NUL.
  // The six bytes also include a quote and a backslash, which matter in SQL and in bytea text.
  const Bytes raw{std::string("\0\x01\xff'\\x", 6)};
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change it. The text contains quotes, a placeholder and a comment marker, which must
  // arrive as plain data.
  auto ins = pool_.Exec(ctx_, "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)", "it's \"q\" $1 --",
                        int64_t{-9007199254740993}, true, 2.5, u, ts, ts, raw, 7);
  ASSERT_TRUE(ins.has_value()) << ins.error().Message();
  EXPECT_EQ(*ins, 1);
  auto row = pool_.QueryRow(ctx_, "SELECT * FROM t");
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<std::string>("s"), "it's \"q\" $1 --");
  EXPECT_EQ(row->Get<int64_t>("i"), -9007199254740993);
  EXPECT_EQ(row->Get<bool>("b"), true);
  EXPECT_EQ(row->Get<double>("d"), 2.5);
  EXPECT_EQ(row->Get<UUID>("u"), u);
  EXPECT_EQ(row->Get<TimePoint>("ts"), ts);
  EXPECT_EQ(row->Get<TimePoint>("tz"), ts);
  EXPECT_EQ(row->Get<Bytes>("raw"), raw);
  EXPECT_EQ(row->Get<int16_t>("n"), 7);
}

// libpq would end each text value at its NUL and the statement would see a
// shorter name than its caller bound: the statement is refused instead, in
// every form that travels as text. Bytes carry their length.
TEST_F(PoolTest, TextParametersHoldingNulAreRefusedNeverCut) {
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE names (s TEXT, a TEXT[], j JSONB, raw BYTEA)"));
  // 13 bytes, the NUL, then 4 more make 18. Cut at the NUL, the value would read "protected.txt",
  // a different and plausible name.
  const std::string nul("protected.txt\0.jpg", 18);
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Param> params;
  };
  // The NUL sits in a lone parameter, behind a good one, inside an array and inside a JSON
  // document, so a check of just the first or the scalar parameters would fail here.
  const Case cases[] = {
      {"text", "INSERT INTO names (s) VALUES ($1)", {nul}},
      {"second of two", "INSERT INTO names (s, a) VALUES ($1, $2)", {"ok", nul}},
      {"array element", "INSERT INTO names (a) VALUES ($1)", {std::vector<std::string>{"a", nul}}},
      {"json", "INSERT INTO names (j) VALUES ($1)", {Json{"\"a" + nul + "\""}}},
  };
  for (const auto& c : cases) {
    auto r = pool_.QueryParams(ctx_, c.sql, c.params);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find("NUL"), std::string::npos) << c.name << ": " << r.error().Message();
  }
  auto count = pool_.QueryRow(ctx_, "SELECT count(*) AS n FROM names");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->Get<int64_t>("n"), 0) << "nothing was written under a cut name";
  // The same 18 bytes are accepted as Bytes, which shows that the refusal depends on the
  // parameter's type and not on its content.
  auto bytes = pool_.Exec(ctx_, "INSERT INTO names (raw) VALUES ($1)", Bytes{nul});
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
}

// A database whose defaults print dates, bytes and times otherwise than the
// row decoding reads them: the session settings win.
TEST_F(PoolTest, SessionSettingsWinOverTheDatabaseDefaults) {
  // ALTER DATABASE ... SET takes effect for sessions started afterwards. That is why the test
  // opens a new pool below instead of using pool_, which may already hold a session.
  for (const char* setting : {"DateStyle = 'SQL, DMY'", "bytea_output = 'escape'", "TimeZone = 'Asia/Kolkata'"}) {
    ASSERT_EQ(db_.Exec("ALTER DATABASE " + db_.Name() + " SET " + setting), "") << setting;
  }
  Pool pool = testing::PoolFor(db_);
  const TimePoint ts = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 13h + 4min + 5s + 123456us;
  const Bytes raw{std::string("\0\x01\xff'\\x", 6)};
  auto row = pool.QueryRow(ctx_, "SELECT $1::timestamp AS ts, $1::timestamptz AS tz, $2::bytea AS raw", ts, raw);
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<TimePoint>("ts"), ts);
  EXPECT_EQ(row->Get<TimePoint>("tz"), ts);
  EXPECT_EQ(row->Get<Bytes>("raw"), raw);
}

// Arrays bind from and read into vectors (TEXT[] as gateways.cached_vregions
// is), with every character that the array syntax treats specially; JSONB
// binds typed, so that operators on the parameter resolve.
TEST_F(PoolTest, ArraysAndJsonRoundTrip) {
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE a (id INT, tags TEXT[], nums BIGINT[], doc JSONB)"));
  // An empty list and a list of one empty string must stay distinct, and the word NULL in three
  // spellings must stay text. The fourth list holds the delimiters, quotes, backslashes and
  // whitespace that need quoting.
  const std::vector<std::vector<std::string>> texts = {
      {},
      {""},
      {"NULL", "null", "Null"},
      {"a,b", "{x}", "q\"uote", "back\\slash", " spaced ", "tab\t", "new\nline"},
      {"ünïcode", "x"},
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(pool_.Exec(ctx_, "INSERT INTO a (id, tags) VALUES ($1, $2)", static_cast<int>(i), texts[i]));
    // Selecting $1 as well returns the bound array without a trip through the column, so a
    // mismatch can be traced to binding or to storage.
    auto row = pool_.QueryRow(ctx_, "SELECT tags, $1 AS bound FROM a WHERE id = $2", texts[i], static_cast<int>(i));
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    EXPECT_EQ(row->Get<std::vector<std::string>>("tags"), texts[i]) << i;
    EXPECT_EQ(row->Get<std::vector<std::string>>("bound"), texts[i]) << i;
  }

  const std::vector<int64_t> nums = {1, -2, int64_t{1} << 40};
  // The second element is a real NULL and the third is the four-letter text. The server prints the
  // first bare and the other quoted, and the two must not be confused.
  const std::vector<std::optional<std::string>> with_null = {"a", std::nullopt, "NULL"};
  ASSERT_TRUE(pool_.Exec(ctx_, "INSERT INTO a (id, nums, tags) VALUES (100, $1, $2)", nums, with_null));
  // The shifted array has lower bound 0, so the server prints it with a "[0:1]=" prefix that the
  // reader has to skip. The square one prints as nested braces, which the reader refuses.
  auto row = pool_.QueryRow(ctx_,
                            "SELECT nums, tags, '[0:1]={x,y}'::text[] AS shifted, ARRAY[['a'],['b']] AS square, "
                            "NULL::text[] AS none FROM a WHERE id = 100");
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<std::vector<int64_t>>("nums"), nums);
  EXPECT_EQ(row->Get<std::vector<std::optional<std::string>>>("tags"), with_null);
  EXPECT_FALSE(row->Get<std::vector<std::string>>("tags").has_value()) << "a NULL element needs an optional";
  EXPECT_EQ(row->Get<std::vector<std::string>>("shifted"), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(row->Get<std::vector<std::string>>("square").has_value());
  EXPECT_EQ(row->Get<std::optional<std::vector<std::string>>>("none"), std::nullopt);

  const Json doc{R"({"b": [1, "x\"y"], "a": null})"};
  ASSERT_TRUE(pool_.Exec(ctx_, "INSERT INTO a (id, doc) VALUES (200, $1)", doc));
  // $1 -> 'b' picks the array [1, "x\"y"], and ->> 1 takes its second element as text, giving x"y.
  // The -> operator resolves because the parameter arrives typed.
  auto json = pool_.QueryRow(ctx_, "SELECT doc, $1 -> 'b' ->> 1 AS second FROM a WHERE id = 200", doc);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // jsonb stores keys in its own order, so "a" comes back before "b" although the document was
  // sent the other way round.
  EXPECT_EQ(json->Get<Json>("doc"), Json{R"({"a": null, "b": [1, "x\"y"]})"});
  EXPECT_EQ(json->Get<std::string>("second"), "x\"y");
}

// Past the bound the least recently used statement is deallocated on the
// server; it is prepared again when it comes back.
TEST_F(PoolTest, PreparedStatementsPerConnectionAreBounded) {
  // Prepared statements belong to a session, so the pool gets a single connection: the count below
  // must be taken on the one that ran the loop.
  PoolConfig config = testing::ConfigFor(db_, 1);
  config.MaxPreparedStatements = 4;
  Pool pool(config);
  // A failed query gives -1, which cannot be mistaken for a valid count.
  auto prepared = [&] {
    auto r = pool.QueryRow(ctx_, "SELECT count(*) FROM pg_prepared_statements");
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  };
  for (int k = 0; k < 10; ++k) {
    // Formatting k into the text makes ten different statements, well past the bound of four. The
    // value 1 is bound, so the results run from 1 to 10.
    auto r = pool.QueryRow(ctx_, fmt::format("SELECT $1::int + {}", k), 1);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Get<int64_t>(0), 1 + k);
  }
  EXPECT_EQ(prepared(), 4);
  // The k = 0 statement is the oldest of the ten and has been pushed out by now. Running it again
  // must work and must leave the count at four.
  auto again = pool.QueryRow(ctx_, "SELECT $1::int + 0", 5);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Get<int64_t>(0), 5);
  EXPECT_EQ(prepared(), 4);
}

TEST_F(PoolTest, NullsMissingColumnsAndBadTypesAreErrors) {
  auto row = pool_.QueryRow(ctx_, "SELECT $1::text AS a, $2::bigint AS b, 'x'::text AS c", std::optional<std::string>(),
                            std::optional<int64_t>(5));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  // The same NULL cell is an empty optional when read as an optional and an error when read as a
  // plain string.
  EXPECT_EQ(row->Get<std::optional<std::string>>("a"), std::nullopt);
  EXPECT_FALSE(row->Get<std::string>("a").has_value());
  EXPECT_EQ(row->Get<std::optional<int64_t>>("b"), 5);
  EXPECT_FALSE(row->Get<int64_t>("c").has_value());
  EXPECT_FALSE(row->Get<std::string>("nope").has_value());
  // The result has three columns, so index 9 must give an error and not a NULL.
  EXPECT_FALSE(row->Get<std::string>(9).has_value());
  EXPECT_EQ(pool_.QueryRow(ctx_, "SELECT 1 WHERE false").error(), ErrNoRows);
}

TEST_F(PoolTest, MapRowsBuildsRecordsOrStopsAtTheFirstBadRow) {
  struct Item {
    int64_t id;
    std::string name;
  };
  // A failed Get ends the conversion of that row and passes its error on to MapRows.
  auto fromRow = [](const Row& r) -> Result<Item> {
    VORERERO_TRY(auto id, r.Get<int64_t>("id"));
    VORERERO_TRY(auto name, r.Get<std::string>("name"));
    return Item{id, name};
  };
  auto rows = pool_.Query(ctx_, "SELECT g AS id, 'n' || g AS name FROM generate_series(1, $1) g", 3);
  ASSERT_TRUE(rows.has_value());
  auto items = MapRows<Item>(*rows, fromRow);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[2].id, 3);
  EXPECT_EQ((*items)[2].name, "n3");
  // The first row is good and the second has a NULL name. MapRows must then return an error, not a
  // list with just the first item.
  auto with_null = pool_.Query(ctx_, "SELECT 1 AS id, 'a' AS name UNION ALL SELECT 2, NULL");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(MapRows<Item>(*with_null, fromRow).has_value());
}

TEST_F(PoolTest, ServerErrorsCarryTheirSQLState) {
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE k (id INT PRIMARY KEY)"));
  ASSERT_TRUE(pool_.Exec(ctx_, "INSERT INTO k VALUES ($1)", 1));
  auto dup = pool_.Exec(ctx_, "INSERT INTO k VALUES ($1)", 1);
  ASSERT_FALSE(dup.has_value());
  // 23505 is PostgreSQL's unique violation and 42601, below, its syntax error. Callers can tell
  // failures apart by code instead of by message text.
  EXPECT_EQ(SQLState(dup.error()), "23505");
  EXPECT_NE(dup.error().Message().find("23505"), std::string::npos);
  auto syntax = pool_.Exec(ctx_, "SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(SQLState(syntax.error()), "42601");
  // The connections stay usable after failures.
  EXPECT_TRUE(pool_.Exec(ctx_, "INSERT INTO k VALUES ($1)", 2));
}

// Cancelling the context interrupts a statement that is already running on
// the server.
TEST_F(PoolTest, CancellingTheContextCancelsTheRunningStatement) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // Cancels once the sleep shows up in pg_stat_activity, so the statement is known to have reached
  // the server. The poll goes through pool_ while the sleep occupies another connection, so the
  // pool must offer at least two.
  std::jthread canceller([&, cancel = cancel](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // The pattern is bound, not written into the text; the polling statement therefore shows up
      // as "... LIKE $1" and does not match itself.
      auto n = pool_.QueryRow(ctx_, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE $1", "SELECT pg_sleep(%");
      if (n && n->Get<int64_t>(0).value_or(0) > 0) break;
      std::this_thread::yield();
    }
    cancel();
  });
  auto r = pool_.Exec(ctx, "SELECT pg_sleep(600)");
  // Ends the poll if Exec came back before the sleep was ever seen.
  canceller.request_stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  // The cancelled context refuses further statements, while its parent ctx_ still works.
  EXPECT_FALSE(pool_.Exec(ctx, "SELECT 1").has_value());
  EXPECT_TRUE(pool_.Exec(ctx_, "SELECT 1").has_value());
}

// A statement the server cancels is an outage only when its own
// statement_timeout ended it: one cancelled because its caller hung up or
// the caller's deadline passed is that caller's end, whatever SQLSTATE the
// server gave.
TEST_F(PoolTest, OnlyTheServersStatementTimeoutIsAnOutage) {
  PoolConfig config = testing::ConfigFor(db_, 1);
  // Must stay well above the 300ms of the first two cases and below the 30s sleep, so that one
  // cause ends each statement.
  config.StatementTimeout = 2s;
  Pool pool(config);
  struct Case {
    const char* name;
    std::chrono::milliseconds hangUp, deadline;  // 0: none
    const Error* want;
  } cases[] = {
      {"the caller hung up", 300ms, 0ms, &ErrCanceled},
      {"the caller's deadline passed", 0ms, 300ms, &ErrDeadlineExceeded},
      {"the statement timeout passed", 0ms, 0ms, &ErrUnavailable},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = c.deadline.count() > 0 ? Context::WithTimeout(ctx_, c.deadline) : Context::WithCancel(ctx_);
    // Declared outside the if because a jthread joins when destroyed. Inside the block it would
    // wait out the 300ms and cancel before the statement had started.
    std::jthread hangUp;
    if (c.hangUp.count() > 0) {
      hangUp = std::jthread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.hangUp);
        cancel();
      });
    }
    auto r = pool.Exec(ctx, "SELECT pg_sleep(30)");
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares against all three errors, so an error that matched the wanted one and a second one
    // as well would also fail.
    for (const Error* e : {&ErrCanceled, &ErrDeadlineExceeded, &ErrUnavailable}) {
      EXPECT_EQ(errors::Is(r.error(), *e), e == c.want) << c.name << ": " << r.error().Message();
    }
    EXPECT_TRUE(pool.Exec(ctx_, "SELECT 1")) << c.name << ": the connection stays usable";
  }
}

TEST_F(PoolTest, HooksSeeEveryStatementOfEveryCopy) {
  auto hook = std::make_shared<testing::RecordingHook>();
  Pool copy = pool_;
  // The hook is added through the copy but must see the statement run through pool_: copies share
  // their hooks. The failing statement is recorded too.
  copy.AddQueryHook(hook);
  ASSERT_TRUE(pool_.Exec(ctx_, "SELECT $1::int", 1));
  ASSERT_FALSE(copy.Exec(ctx_, "SELECT broken"));
  EXPECT_EQ(hook->Queries(), (std::vector<std::string>{"SELECT $1::int", "SELECT broken"}));
}

TEST_F(PoolTest, UnfinishedTransactionRollsBackAndConnectionIsReused) {
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE r (id INT)"));
  {
    // The transaction leaves scope without Commit, which must roll back row 1.
    auto tx = pool_.Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO r VALUES ($1)", 1));
  }
  {
    auto tx = pool_.Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO r VALUES ($1)", 2));
    // Commit returns an Error that tests true on failure, so ASSERT_FALSE here means the commit
    // succeeded. After it the transaction refuses further statements.
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(tx->Exec("SELECT 1").error(), ErrTxDone);
  }
  auto n = pool_.QueryRow(ctx_, "SELECT count(*), max(id) FROM r");
  ASSERT_TRUE(n.has_value());
  // One row with a maximum id of 2 means that row 1 was rolled back and row 2 was kept.
  EXPECT_EQ(n->Get<int64_t>(0), 1);
  EXPECT_EQ(n->Get<int64_t>(1), 2);
}

TEST_F(PoolTest, AcquireWaitsForAFreeConnectionAndClosedPoolRefuses) {
  Pool one = testing::PoolFor(db_, 1);
  // Takes the pool's one connection and keeps it to the end of the test, so the calls below find
  // none free.
  auto held = one.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  // Cancelled up front, so the Acquire below returns ErrCanceled instead of waiting for a
  // connection that will not be released.
  cancel();
  EXPECT_EQ(one.Acquire(ctx).error(), ErrCanceled);
  one.Close();
  EXPECT_EQ(one.Acquire(ctx_).error(), ErrPoolClosed);
}

}  // namespace
}  // namespace vorerero::pdb
