/*
 * Runs RunTransactionWithRetry and Tx against a PostgreSQL test database and checks what gets
 * committed, which error comes back, how often the body runs and which waits are asked for. The
 * fixture supplies a table named items, a pool, a DB handle over that pool and a retry policy
 * whose sleep only records. Bodies write through their Tx while Count reads through the pool, so
 * Count shows committed rows. Counters captured by reference are not undone by a rollback, which
 * is how the attempts are told apart. The plain tests at the end check the error helpers and
 * AddCallback without a database.
 */
#include "pkg/pdb/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/testing/recording.h"

namespace vorerero::pdb {
namespace {

using namespace std::chrono_literals;

// SQLSTATE 40001 is PostgreSQL's serialization_failure. Bodies return this value themselves, so no
// real conflict is needed to ask for a retry.
const Error kSerialization = PgError{.Severity = "ERROR", .Code = "40001", .Text = "could not serialize access"};

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PGTEST_REQUIRE(db_);
    pool_ = testing::PoolFor(db_);
    pool_.AddQueryHook(hook_);
    db = DB(pool_, Flavor::kPostgres, Pool());
    ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE items (id INT PRIMARY KEY)"));
    // Waits are recorded instead of slept, so even ten growing ones take no time. With Random at
    // 0.0 the factor is 0.5, which makes the first wait 0.5 * 1 * 100 = 50 ms.
    policy_.Sleep = [this](const Context&, std::chrono::milliseconds d) { sleeps_.push_back(d); };
    policy_.Random = [] { return 0.0; };
  }
  int64_t Count() {
    auto r = pool_.QueryRow(ctx_, "SELECT count(*) FROM items");
    // -1 stands for a failed query or an unreadable value, so neither can pass for an empty table.
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }

  // Members are destroyed in reverse order of declaration, so pool_ and db are gone before the
  // database they connect to.
  pgtest::TestDatabase db_{"pdb_tx"};
  Pool pool_;
  DB db;
  std::shared_ptr<testing::RecordingHook> hook_ = std::make_shared<testing::RecordingHook>();
  Context ctx_ = Context::Background();
  RetryPolicy policy_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Retries of both kinds, with callbacks: only the committing attempt's run,
// once, in order, after the commit.
TEST_F(TransactionTest, RetriedBodiesCommitOnceAndOnlyTheirCallbacksRun) {
  struct Case {
    const char* name;
    Error first_failure;
  } cases[] = {
      {"retry required wrapping any error", TransactionRetryRequiredErr{errors::New("unique index on latest")}},
      {"retry required, wrapped again", errors::Errorf("insert object: {}", Error(TransactionRetryRequiredErr{}))},
      {"serialization failure", errors::Errorf("select: {}", kSerialization)},
      {"deadlock",
       errors::Errorf("update: {}", Error(PgError{.Severity = "ERROR", .Code = "40P01", .Text = "deadlock detected"}))},
  };
  int id = 0;
  for (const auto& c : cases) {
    sleeps_.clear();
    std::vector<std::string> ran;
    int attempt = 0;
    // Each case inserts its own key and commits one row, so id is also the row count expected
    // after the commit: 3 in the third case.
    ++id;
    Error err = RunTransactionWithRetry(
        ctx_, db, true,
        [&](Tx& tx) -> Error {
          ++attempt;
          if (auto r = tx.Exec("INSERT INTO items VALUES ($1)", id); !r) return r.error();
          // attempt is captured by value because the counter moves on before the callbacks run. By
          // reference, a callback left over from attempt 1 would also report itself as a2.
          EXPECT_TRUE(AddCallback(tx.Ctx(), [&, attempt] { ran.push_back(fmt::format("a{}-1", attempt)); }));
          EXPECT_TRUE(AddCallback(tx.Ctx(), [&, attempt] {
            ran.push_back(fmt::format("a{}-2", attempt));
            EXPECT_EQ(Count(), id);  // after the commit
          }));
          // The first attempt fails after its INSERT has succeeded. The second inserts the same
          // id, so it can only succeed if the rollback removed the first row.
          return attempt == 1 ? c.first_failure : Error();
        },
        policy_);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(attempt, 2) << c.name;
    EXPECT_EQ(ran, (std::vector<std::string>{"a2-1", "a2-2"})) << c.name;
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{50ms})) << c.name;
  }
  EXPECT_EQ(Count(), 4);
}

TEST_F(TransactionTest, OtherBodyErrorsAreReturnedAfterRollback) {
  const Error boom = errors::New("boom");
  bool ran = false;
  int attempts = 0;
  Error err = RunTransactionWithRetry(
      ctx_, db, false,
      [&](Tx& tx) -> Error {
        ++attempts;
        (void)tx.Exec("INSERT INTO items VALUES ($1)", 1);
        // Registered before the body fails, so the callback must be dropped together with the
        // transaction.
        AddCallback(tx.Ctx(), [&] { ran = true; });
        return boom;
      },
      policy_);
  // The caller gets the body's own error back, and neither a second attempt nor a wait follows.
  EXPECT_EQ(err, boom);
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(TransactionTest, TenAttemptsThenGivesUpWithGrowingWaits) {
  // The two values sit at the ends of the random range, giving factors of 0.5 and 1.499.
  for (double r : {0.0, 0.999}) {
    sleeps_.clear();
    policy_.Random = [r] { return r; };
    int attempts = 0;
    Error err = RunTransactionWithRetry(
        ctx_, db, true,
        [&](Tx&) -> Error {
          ++attempts;
          return kSerialization;
        },
        policy_);
    EXPECT_EQ(err.Message(), "hit max of 10 DB retries, aborting");
    EXPECT_EQ(attempts, 10);
    // There are as many waits as attempts: the tenth failure is also followed by a wait before the
    // loop gives up.
    ASSERT_EQ(sleeps_.size(), 10u);
    for (size_t i = 0; i < sleeps_.size(); ++i) {
      // The wait doubles with each attempt and the cast drops the fraction. For r = 0 the waits
      // run from 50 to 25600 ms; for r = 0.999 the first is 149.9, cut to 149.
      EXPECT_EQ(sleeps_[i].count(), static_cast<int64_t>((r + 0.5) * (1 << i) * 100)) << i;
    }
  }
}

// A deferred trigger makes COMMIT fail with 40001, then with 40P01: the
// transaction is rerun at once each time, without a wait; a deferred unique violation at COMMIT is
// returned.
TEST_F(TransactionTest, CommitFailuresRetryOnlyOnSerializationOrDeadlock) {
  // A sequence is not rolled back with its transaction, so nextval counts attempts across the
  // reruns: 1 fails with 40001, 2 with 40P01, and 3 goes through. A counter kept in a table would
  // be back at its start each time.
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE SEQUENCE commit_failures"));
  ASSERT_TRUE(pool_.Exec(ctx_,
                         "CREATE FUNCTION fail_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                         "CASE nextval('commit_failures') "
                         "WHEN 1 THEN RAISE EXCEPTION 'serialize at commit' USING ERRCODE = '40001'; "
                         "WHEN 2 THEN RAISE EXCEPTION 'deadlock at commit' USING ERRCODE = '40P01'; "
                         "ELSE NULL; END CASE; "
                         "RETURN NULL; END $$"));
  // Being initially deferred, the trigger fires at COMMIT. The INSERT in the body therefore
  // succeeds on each attempt and the failure reaches only the commit.
  ASSERT_TRUE(pool_.Exec(ctx_,
                         "CREATE CONSTRAINT TRIGGER fail_commit AFTER INSERT ON items DEFERRABLE INITIALLY DEFERRED "
                         "FOR EACH ROW EXECUTE FUNCTION fail_commit()"));
  int attempts = 0;
  int callbacks = 0;
  Error err = RunTransactionWithRetry(
      ctx_, db, true,
      [&](Tx& tx) -> Error {
        ++attempts;
        AddCallback(tx.Ctx(), [&] { ++callbacks; });
        auto r = tx.Exec("INSERT INTO items VALUES ($1)", 1);
        return r ? Error() : r.error();
      },
      policy_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 3);
  // Three attempts each registered a callback, but only the one of the attempt that committed has
  // run.
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(Count(), 1);

  // The deferred constraint lets the statement store 5 twice, and the duplicate is found at
  // COMMIT. Since 23505 is not a retry code, the body runs once.
  ASSERT_TRUE(pool_.Exec(ctx_, "CREATE TABLE uniq (k INT UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  attempts = 0;
  err = RunTransactionWithRetry(
      ctx_, db, false,
      [&](Tx& tx) -> Error {
        ++attempts;
        auto r = tx.Exec("INSERT INTO uniq VALUES ($1), ($1)", 5);
        return r ? Error() : r.error();
      },
      policy_);
  EXPECT_TRUE(IsErrDuplicateKey(err)) << err.Message();
  EXPECT_EQ(attempts, 1);
}

// A body that swallows a failed statement and returns success: PostgreSQL
// answers the COMMIT with ROLLBACK, which must not pass for a commit.
TEST_F(TransactionTest, CommitTurnedIntoRollbackIsAFailure) {
  bool ran = false;
  Error err = RunTransactionWithRetry(
      ctx_, db, false,
      [&](Tx& tx) -> Error {
        EXPECT_TRUE(tx.Exec("INSERT INTO items VALUES ($1)", 1));
        AddCallback(tx.Ctx(), [&] { ran = true; });
        EXPECT_FALSE(tx.Exec("INSERT INTO items VALUES ($1)", 1));  // duplicate: the transaction is aborted
        return Error();
      },
      policy_);
  // The server's answer to COMMIT carries the tag ROLLBACK and no error; Tx::Commit turns that tag
  // into ErrTxRolledBack.
  EXPECT_TRUE(errors::Is(err, ErrTxRolledBack)) << err.Message();
  EXPECT_EQ(err.Message(), "transaction was rolled back");
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count(), 0);

  auto tx = pool_.Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  // A syntax error aborts the transaction just as the duplicate key did, this time on a Tx begun
  // directly on the pool, without the retry loop.
  EXPECT_FALSE(tx->Exec("SELEC 1"));
  EXPECT_EQ(tx->Commit(), ErrTxRolledBack);
  // The connection went back to the pool outside a transaction.
  EXPECT_TRUE(pool_.Exec(ctx_, "INSERT INTO items VALUES ($1)", 2));
  EXPECT_EQ(Count(), 1);
}

// Deferred statements go with the next statement or the COMMIT: their
// effects are seen by what follows, their failure is that call's (mapped by
// the caller at the COMMIT, here into another attempt), and a transaction
// that runs nothing sends nothing, not even its BEGIN.
TEST_F(TransactionTest, DeferredStatementsTravelWithTheNextStatementOrTheCommit) {
  auto before = hook_->Queries().size();
  // With only the BEGIN queued, Commit drops it and returns success, so the hook has nothing to
  // record.
  EXPECT_FALSE(RunTransactionWithRetry(
      ctx_, db, false, [](Tx&) { return Error(); }, policy_));
  EXPECT_EQ(hook_->Queries().size(), before) << "an empty transaction reached the server";

  int64_t seen = -1;
  Error err = RunTransactionWithRetry(
      ctx_, db, false,
      [&](Tx& tx) -> Error {
        tx.Defer("INSERT INTO items VALUES ($1)", 1);
        // This call sends BEGIN, the INSERT and the SELECT as one pipeline. They run in that
        // order, so the count already includes the deferred row.
        VORERERO_TRY(Row r, tx.QueryRow("SELECT count(*) FROM items"));
        VORERERO_TRY(seen, r.Get<int64_t>(0));
        return {};
      },
      policy_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Count(), 1);

  err = RunTransactionWithRetry(
      ctx_, db, false,
      [&](Tx& tx) -> Error {
        tx.Defer("INSERT INTO items VALUES ($1)", 1);  // a duplicate
        // The pipeline's second statement, the deferred INSERT, fails, and Flush returns the first
        // failure it finds. Exec thus reports the duplicate of key 1 although its own key 2 is
        // new, and neither row is kept.
        auto r = tx.Exec("INSERT INTO items VALUES ($1)", 2);
        return r ? Error() : r.error();
      },
      policy_);
  EXPECT_TRUE(IsErrDuplicateKey(err)) << err.Message();
  EXPECT_EQ(Count(), 1);

  int attempts = 0;
  err = RunTransactionWithRetry(
      ctx_, db, false,
      [&](Tx& tx) -> Error {
        ++attempts;
        // The key is the attempt number. Attempt 1 collides with the existing row 1, and the
        // mapper turns that into a request for a retry; attempt 2 inserts 2 and commits.
        tx.DeferParams("INSERT INTO items VALUES ($1)", {Param(attempts)}, [](Error e) -> Error {
          if (IsErrDuplicateKey(e)) return TransactionRetryRequiredErr{e};
          return e;
        });
        // The body reports success because the INSERT has not been sent yet; its failure first
        // shows in Commit.
        return {};
      },
      policy_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 2) << "the duplicate at the COMMIT did not ask for another attempt";
  EXPECT_EQ(Count(), 2);
  // Every connection went back to the pool outside a transaction.
  EXPECT_TRUE(pool_.Exec(ctx_, "INSERT INTO items VALUES ($1)", 3));
  EXPECT_EQ(Count(), 3);
}

// Two serializable transactions that read what the other writes: the
// database fails one with 40001 and the retry lets both succeed.
TEST_F(TransactionTest, RealSerializationFailureIsRetried) {
  // Holds both transactions until each has read and neither has written. Without it one could
  // commit before the other began, and there would be no conflict.
  std::latch both_read(2);
  std::atomic<int> attempts{0};
  auto body = [&](int mine, int other) {
    // mine and other are copied because they end with the outer call, while the latch and the
    // counter outlive both threads.
    return [&, mine, other](Tx& tx) -> Error {
      int n = ++attempts;
      VORERERO_RETURN_IF_ERROR(tx.QueryRow("SELECT count(*) FROM items WHERE id = $1", other));
      // Only the first two attempts meet at the latch. Reruns are numbered from 3 and must pass it
      // by, since counting a latch down below zero is undefined.
      if (n <= 2) both_read.arrive_and_wait();
      auto r = tx.Exec("INSERT INTO items VALUES ($1)", mine);
      return r ? Error() : r.error();
    };
  };
  Error e1, e2;
  {
    // The threads join at the end of this block, so e1 and e2 are complete before they are read.
    std::jthread t1([&] { e1 = RunTransactionWithRetry(ctx_, db, true, body(1, 2), policy_); });
    std::jthread t2([&] { e2 = RunTransactionWithRetry(ctx_, db, true, body(2, 1), policy_); });
  }
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_EQ(Count(), 2);
  // Two first attempts plus at least one rerun; the database may ask for more, so the count is
  // only bounded from below.
  EXPECT_GE(attempts.load(), 3);
}

TEST_F(TransactionTest, IsolationStatementOnlyWhereItApplies) {
  struct Case {
    Flavor flavor;
    bool serializable;
    bool want;
  } cases[] = {
      {Flavor::kPostgres, true, true},
      {Flavor::kPostgres, false, false},
      {Flavor::kCockroachDB, true, false},
  };
  for (const auto& c : cases) {
    // A new hook and pool for each case keep the statements of earlier cases out of the search.
    auto hook = std::make_shared<testing::RecordingHook>();
    Pool pool = testing::PoolFor(db_);
    pool.AddQueryHook(hook);
    DB handle(pool, c.flavor, Pool());
    // An empty body is enough here: a queued or sent SET makes the transaction more than a lone
    // BEGIN, so Commit does not skip the server.
    ASSERT_FALSE(RunTransactionWithRetry(
        ctx_, handle, c.serializable, [](Tx&) { return Error(); }, policy_));
    auto q = hook->Queries();
    bool sent = std::find(q.begin(), q.end(), "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE") != q.end();
    EXPECT_EQ(sent, c.want) << FlavorName(c.flavor) << " " << c.serializable;
  }
}

// Unwinding destroys the Tx, and its destructor rolls back, so the row is gone when Count runs.
TEST_F(TransactionTest, ExceptionInBodyRollsBackAndPropagates) {
  EXPECT_THROW((void)RunTransactionWithRetry(
                   ctx_, db, false,
                   [&](Tx& tx) -> Error {
                     (void)tx.Exec("INSERT INTO items VALUES ($1)", 1);
                     throw std::runtime_error("abort");
                   },
                   policy_),
               std::runtime_error);
  EXPECT_EQ(Count(), 0);
}

TEST(AddCallbackTest, FalseOutsideATransaction) {
  // The background context carries no transaction, so there is no commit for the callback to wait
  // for.
  EXPECT_FALSE(AddCallback(Context::Background(), [] {}));
}

TEST(IsErrDuplicateKeyTest, LooksForTheCodeInTheText) {
  EXPECT_TRUE(IsErrDuplicateKey(PgError{.Code = "23505", .Text = "duplicate key value"}));
  // Not a database error at all, yet it counts as a duplicate key because 235051 contains 23505.
  EXPECT_TRUE(IsErrDuplicateKey(errors::New("order 235051 failed")));
  EXPECT_FALSE(IsErrDuplicateKey(PgError{.Code = "23503", .Text = "foreign key"}));
}

TEST(TransactionRetryRequiredErrTest, MessageAndUnwrap) {
  const Error inner = errors::New("inner");
  Error e = TransactionRetryRequiredErr{inner};
  // Callers may see this text, so it is compared exactly, including the space before the colon.
  EXPECT_EQ(e.Message(), "transaction retry required for error : inner");
  EXPECT_TRUE(errors::Is(e, inner));
}

}  // namespace
}  // namespace vorerero::pdb
