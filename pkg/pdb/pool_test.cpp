#include "pkg/pdb/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/tx.h"

namespace vorerero::pdb {
namespace {

using namespace std::chrono_literals;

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
  const TimePoint ts = std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + 13h + 4min + 5s + 123456us;
  const Bytes raw{std::string("\0\x01\xff'\\x", 6)};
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

TEST_F(PoolTest, NullsMissingColumnsAndBadTypesAreErrors) {
  auto row = pool_.QueryRow(ctx_, "SELECT $1::text AS a, $2::bigint AS b, 'x'::text AS c", std::optional<std::string>(),
                            std::optional<int64_t>(5));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<std::optional<std::string>>("a"), std::nullopt);
  EXPECT_FALSE(row->Get<std::string>("a").has_value());
  EXPECT_EQ(row->Get<std::optional<int64_t>>("b"), 5);
  EXPECT_FALSE(row->Get<int64_t>("c").has_value());
  EXPECT_FALSE(row->Get<std::string>("nope").has_value());
  EXPECT_FALSE(row->Get<std::string>(9).has_value());
  EXPECT_EQ(pool_.QueryRow(ctx_, "SELECT 1 WHERE false").error(), ErrNoRows);
}

TEST_F(PoolTest, MapRowsBuildsRecordsOrStopsAtTheFirstBadRow) {
  struct Item {
    int64_t id;
    std::string name;
  };
  auto fromRow = [](const Row& r) -> Result<Item> {
    auto id = r.Get<int64_t>("id");
    if (!id) return Unexpected(id.error());
    auto name = r.Get<std::string>("name");
    if (!name) return Unexpected(name.error());
    return Item{*id, *name};
  };
  auto rows = pool_.Query(ctx_, "SELECT g AS id, 'n' || g AS name FROM generate_series(1, $1) g", 3);
  ASSERT_TRUE(rows.has_value());
  auto items = MapRows<Item>(*rows, fromRow);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[2].id, 3);
  EXPECT_EQ((*items)[2].name, "n3");
  auto with_null = pool_.Query(ctx_, "SELECT 1 AS id, 'a' AS name UNION ALL SELECT 2, NULL");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(MapRows<Item>(*with_null, fromRow).has_value());
}

TEST_F(PoolTest, ServerErrorsCarryTheirSQLState) {
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE k (id INT PRIMARY KEY)"));
  ASSERT_TRUE(pool_.Exec(ctx_, "INSERT INTO k VALUES ($1)", 1));
  auto dup = pool_.Exec(ctx_, "INSERT INTO k VALUES ($1)", 1);
  ASSERT_FALSE(dup.has_value());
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
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto n = pool_.QueryRow(ctx_, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE $1", "SELECT pg_sleep(%");
      if (n && n->Get<int64_t>(0).value_or(0) > 0) break;
      std::this_thread::yield();
    }
    cancel();
  });
  auto r = pool_.Exec(ctx, "SELECT pg_sleep(600)");
  canceller.request_stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_FALSE(pool_.Exec(ctx, "SELECT 1").has_value());
  EXPECT_TRUE(pool_.Exec(ctx_, "SELECT 1").has_value());
}

TEST_F(PoolTest, HooksSeeEveryStatementOfEveryCopy) {
  auto hook = std::make_shared<testing::RecordingHook>();
  Pool copy = pool_;
  copy.AddQueryHook(hook);
  ASSERT_TRUE(pool_.Exec(ctx_, "SELECT $1::int", 1));
  ASSERT_FALSE(copy.Exec(ctx_, "SELECT broken"));
  EXPECT_EQ(hook->Queries(), (std::vector<std::string>{"SELECT $1::int", "SELECT broken"}));
}

TEST_F(PoolTest, UnfinishedTransactionRollsBackAndConnectionIsReused) {
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE r (id INT)"));
  {
    auto tx = pool_.Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO r VALUES ($1)", 1));
  }
  {
    auto tx = pool_.Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO r VALUES ($1)", 2));
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(tx->Exec("SELECT 1").error(), ErrTxDone);
  }
  auto n = pool_.QueryRow(ctx_, "SELECT count(*), max(id) FROM r");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Get<int64_t>(0), 1);
  EXPECT_EQ(n->Get<int64_t>(1), 2);
}

TEST_F(PoolTest, AcquireWaitsForAFreeConnectionAndClosedPoolRefuses) {
  Pool one = testing::PoolFor(db_, 1);
  auto held = one.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(one.Acquire(ctx).error(), ErrCanceled);
  one.Close();
  EXPECT_EQ(one.Acquire(ctx_).error(), ErrPoolClosed);
}

}  // namespace
}  // namespace vorerero::pdb
