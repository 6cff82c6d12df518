// The pool against a server that goes away, stops answering or restarts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/base/unavailable.h"
#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/pool.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/tcp_proxy.h"
#include "pkg/pdb/tx.h"

namespace vorerero::pdb {
namespace {

using namespace std::chrono_literals;
using testing::TcpProxy;

// How long a test waits for something that happens at once when the code
// is right; it only bounds a failing run.
constexpr auto kPatience = 30s;

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// True when err says the database gave no answer within the wait bound.
bool TimedOut(const Error& err) {
  const auto* u = errors::As<UnavailableError>(err);
  return errors::Is(err, ErrUnavailable) && u && u->TimedOut;
}

// Leaves n connections idle in pool (n <= its size).
void FillIdle(const Pool& pool, int n) {
  std::vector<Conn> held;
  for (int i = 0; i < n; ++i) {
    auto c = pool.Acquire(Context::Background());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ASSERT_TRUE(c->Exec(Context::Background(), "SELECT 1"));
    held.push_back(std::move(*c));
  }
}

// A read, a write, a transaction and a held connection: each must work.
struct Operation {
  const char* name;
  std::function<Error(const Pool&)> run;
};
const Operation kOperations[] = {
    {"lone read", [](const Pool& p) { return ErrOf(p.QueryRow(Context::Background(), "SELECT count(*) FROM t")); }},
    {"lone write", [](const Pool& p) { return ErrOf(p.Exec(Context::Background(), "INSERT INTO t VALUES ($1)", 1)); }},
    {"transaction",
     [](const Pool& p) -> Error {
       VORERERO_TRY(Tx tx, p.Begin(Context::Background()));
       VORERERO_RETURN_IF_ERROR(tx.Exec("INSERT INTO t VALUES ($1)", 2));
       return tx.Commit();
     }},
    {"held connection",
     [](const Pool& p) -> Error {
       VORERERO_TRY(Conn c, p.Acquire(Context::Background()));
       return ErrOf(c.Exec(Context::Background(), "SELECT 1"));
     }},
};

class PoolRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { PGTEST_REQUIRE(db_); }
  pgtest::TestDatabase db_{"pdb_recovery"};
  Context ctx_ = Context::Background();
};

// Idle connections whose backends were terminated are dropped when taken
// from the pool; what runs next gets a fresh connection.
TEST_F(PoolRecoveryTest, TerminatedBackendsAreReplaced) {
  Pool pool = testing::PoolFor(db_, 3);
  ASSERT_TRUE(pool.Exec(ctx_, "CREATE TABLE t (id INT)"));
  for (const auto& op : kOperations) {
    FillIdle(pool, 3);
    // The timeout makes each call wait until the backend has exited.
    ASSERT_EQ(db_.Exec("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
              "");
    Error err = op.run(pool);
    EXPECT_FALSE(err) << op.name << ": " << err.Message();
  }
}

// A connection that looked alive dies under the statement: reads and
// BEGIN run again on a fresh connection; a write, which may have taken
// effect, and a statement on a held connection fail, and the dead
// connection is not handed out again.
TEST_F(PoolRecoveryTest, StatementsOnALostConnectionRunAgainOnlyWhenHarmless) {
  TcpProxy proxy(pgtest::ServerPort());
  Pool pool(testing::ConfigFor(db_, 1, proxy.Port()));
  ASSERT_TRUE(pool.Exec(ctx_, "CREATE TABLE t (id INT)"));
  struct Case {
    const char* name;
    std::function<Error()> run;
    bool repeated;
  } cases[] = {
      {"select", [&] { return ErrOf(pool.Query(ctx_, "SELECT count(*) FROM t WHERE id > $1", 0)); }, true},
      {"show", [&] { return ErrOf(pool.Query(ctx_, "  show server_version")); }, true},
      {"begin",
       [&]() -> Error {
         VORERERO_TRY(Tx tx, pool.Begin(ctx_));
         return tx.Commit();
       },
       true},
      // The BEGIN goes with the first statement; the dead connection's
      // slot is the pool's only one, so it must be given back first.
      {"deferred begin",
       [&]() -> Error {
         const auto bounded = Context::WithTimeout(ctx_, kPatience);
         VORERERO_TRY(Tx tx, pool.BeginDeferred(bounded.first));
         VORERERO_RETURN_IF_ERROR(ErrOf(tx.Exec("INSERT INTO t VALUES ($1)", 3)));
         return tx.Commit();
       },
       true},
      {"insert", [&] { return ErrOf(pool.Exec(ctx_, "INSERT INTO t VALUES ($1)", 1)); }, false},
      {"held connection",
       [&]() -> Error {
         VORERERO_TRY(Conn c, pool.Acquire(ctx_));
         proxy.DropOnNextSend();
         return ErrOf(c.Query(ctx_, "SELECT 1"));
       },
       false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pool.Exec(ctx_, "SELECT 1")) << c.name;  // one live idle connection
    proxy.DropOnNextSend();
    Error err = c.run();
    EXPECT_EQ(!err, c.repeated) << c.name << ": " << err.Message();
    auto next = pool.Exec(ctx_, "SELECT 1");
    EXPECT_TRUE(next.has_value()) << c.name << ": " << ErrOf(next).Message();
  }
}

// A server that accepts the connection and never answers: opening ends
// with the context (its deadline or its cancel) or with connect_timeout.
TEST_F(PoolRecoveryTest, OpeningEndsWithTheContextOrTheConnectTimeout) {
  TcpProxy proxy(pgtest::ServerPort());
  proxy.Hold();
  struct Case {
    const char* name;
    int connect_timeout;  // seconds; -1 for none given (the default)
    std::function<std::pair<Context, CancelFunc>()> context;
    bool cancel_when_connecting;
    Error want;  // or, when empty, the message below
    const char* message;
  } cases[] = {
      {"deadline", -1, [&] { return Context::WithTimeout(ctx_, 200ms); }, false, ErrDeadlineExceeded, nullptr},
      {"cancel", 0, [&] { return Context::WithCancel(ctx_); }, true, ErrCanceled, nullptr},
      {"connect_timeout", 1, [&] { return std::pair<Context, CancelFunc>(ctx_, [] {}); }, false, Error(),
       "pdb: connect: timeout expired"},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    PoolConfig config = testing::ConfigFor(db_, 1, proxy.Port());
    if (c.connect_timeout >= 0) config.Params.emplace_back("connect_timeout", std::to_string(c.connect_timeout));
    Pool pool(config);
    auto [ctx, cancel] = c.context();
    auto acquired = std::async(std::launch::async, [&, ctx = ctx] { return pool.Acquire(ctx); });
    ++accepted;
    if (c.cancel_when_connecting) {
      EXPECT_TRUE(proxy.WaitAccepted(accepted, kPatience)) << c.name;
      cancel();
    }
    bool ended = acquired.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.name << ": still connecting";
    if (!ended) proxy.Release();  // lets a failing run finish
    auto conn = acquired.get();
    ASSERT_FALSE(conn.has_value()) << c.name;
    if (c.want) {
      EXPECT_TRUE(errors::Is(conn.error(), c.want)) << c.name << ": " << conn.error().Message();
    } else {
      EXPECT_EQ(conn.error().Message(), c.message) << c.name;
    }
  }
}

// The deadline of a statement on a server that takes the cancel request
// and never answers it: the cancel is sent by the cancel worker, so the
// deadlines of other contexts still fire meanwhile.
TEST_F(PoolRecoveryTest, AStuckCancelDoesNotHoldUpOtherDeadlines) {
  TcpProxy proxy(pgtest::ServerPort());
  Pool pool(testing::ConfigFor(db_, 1, proxy.Port()));
  auto conn = pool.Acquire(ctx_);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE(conn->Exec(ctx_, "SELECT 1"));
  proxy.Hold();  // the cancel request's own connection gets no answer

  Result<int64_t> slept = 0;
  std::thread sleeper([&] {
    auto [ctx, cancel] = Context::WithTimeout(ctx_, 300ms);
    slept = conn->Exec(ctx, "SELECT pg_sleep(30)");
  });
  EXPECT_TRUE(proxy.WaitAccepted(2, kPatience)) << "no cancel was sent";

  std::promise<void> fired;
  auto [other, cancel_other] = Context::WithTimeout(ctx_, 1ms);
  {
    OnDoneRegistration reg = other.OnDone([&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready)
        << "another deadline waited for the stuck cancel";
    proxy.Release();  // the cancel now reaches the server
  }
  sleeper.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(errors::Is(slept.error(), ErrDeadlineExceeded)) << slept.error().Message();
  EXPECT_TRUE(conn->Exec(ctx_, "SELECT 1"));
}

// A server that stops answering (its connections frozen, new ones never
// answered): each way of reaching it fails within the pool's bound, as
// unavailable, with no wait for the server; a statement that got no answer
// is not repeated elsewhere. Once the server answers the pool works again.
TEST_F(PoolRecoveryTest, AServerThatStopsAnsweringFailsWithinTheBound) {
  TcpProxy proxy(pgtest::ServerPort());
  PoolConfig config = testing::ConfigFor(db_, 2, proxy.Port());
  config.StatementTimeout = 300ms;  // the client waits 1.3 s
  Pool pool(config);
  ASSERT_TRUE(pool.Exec(ctx_, "CREATE TABLE t (id INT)"));
  FillIdle(pool, 2);
  proxy.Freeze();
  struct Case {
    Operation op;
    bool timed_out;  // a statement on an open connection, not an opening
  } cases[] = {
      {kOperations[0], true},   // an idle connection, frozen; a timed-out read is not repeated
      {kOperations[2], true},   // the other one
      {kOperations[3], false},  // a new connection, never answered
  };
  for (const auto& c : cases) {
    auto ended = std::async(std::launch::async, [&] { return c.op.run(pool); });
    bool done = ended.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(done) << c.op.name << ": waited for the server";
    if (!done) proxy.Release();  // lets a failing run finish
    Error err = ended.get();
    EXPECT_TRUE(errors::Is(err, ErrUnavailable)) << c.op.name << ": " << err.Message();
    EXPECT_EQ(TimedOut(err), c.timed_out) << c.op.name << ": " << err.Message();
  }
  proxy.Release();
  for (const auto& op : kOperations) {
    Error err = op.run(pool);
    EXPECT_FALSE(err) << op.name << " after the server answers again: " << err.Message();
  }
}

// A COMMIT is the one statement whose failure may hide a success: when its
// answer does not come the error says the outcome is unknown (so no caller
// undoes a write that may be recorded), and a caller whose context ends
// while it commits still learns the outcome.
TEST_F(PoolRecoveryTest, ACommitWithoutAnAnswerHasAnUnknownOutcome) {
  TcpProxy proxy(pgtest::ServerPort());
  PoolConfig config = testing::ConfigFor(db_, 2, proxy.Port());
  config.StatementTimeout = 300ms;
  Pool pool(config);
  ASSERT_TRUE(pool.Exec(ctx_, "CREATE TABLE t (id INT)"));

  {
    auto tx = pool.Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
    proxy.Freeze();
    Error err = tx->Commit();
    EXPECT_TRUE(errors::Is(err, ErrOutcomeUnknown)) << err.Message();
    EXPECT_TRUE(errors::Is(err, ErrUnavailable)) << "still an outage to the client: " << err.Message();
    proxy.Release();
  }
  {
    // A statement the server refused is a known failure.
    auto tx = pool.Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    EXPECT_FALSE(tx->Exec("INSERT INTO no_such_table VALUES (1)"));
    Error err = tx->Commit();
    EXPECT_TRUE(err);
    EXPECT_FALSE(errors::Is(err, ErrOutcomeUnknown)) << err.Message();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(ctx_);
    auto tx = pool.Begin(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
    cancel();  // the client hung up: what it wrote is committed all the same
    Error err = tx->Commit();
    EXPECT_FALSE(err) << err.Message();
  }
  auto two = pool.QueryRow(ctx_, "SELECT count(*) FROM t WHERE id = 2");
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->Get<int64_t>(0).value_or(-1), 1);
}

// The sessions carry the server-side backstops: a statement that passes
// statement_timeout ends as a timed-out outage and leaves its connection
// usable, and a session idle in a transaction is ended by the server. A
// wait for a free connection has the same bound.
TEST_F(PoolRecoveryTest, SessionsHaveTheServerSideTimeouts) {
  PoolConfig config = testing::ConfigFor(db_, 1);
  config.StatementTimeout = 300ms;
  config.IdleInTransactionTimeout = 200ms;
  Pool pool(config);
  {
    ASSERT_OK_AND_ASSIGN(Conn conn, pool.Acquire(ctx_));
    ASSERT_OK_AND_ASSIGN(Row st, conn.QueryRow(ctx_, "SHOW statement_timeout"));
    EXPECT_EQ(st.Get<std::string>(0).value_or(""), "300ms");
    ASSERT_OK_AND_ASSIGN(Row idle, conn.QueryRow(ctx_, "SHOW idle_in_transaction_session_timeout"));
    EXPECT_EQ(idle.Get<std::string>(0).value_or(""), "200ms");

    auto slept = conn.Exec(ctx_, "SELECT pg_sleep(30)");
    ASSERT_FALSE(slept.has_value());
    EXPECT_TRUE(TimedOut(slept.error())) << slept.error().Message();
    EXPECT_EQ(SQLState(slept.error()), "57014");
    EXPECT_TRUE(conn.Exec(ctx_, "SELECT 1")) << "the connection stays usable";

    auto other = pool.Acquire(ctx_);
    ASSERT_FALSE(other.has_value()) << "the pool's one connection is held";
    EXPECT_TRUE(TimedOut(other.error())) << other.error().Message();
  }
  {
    ASSERT_OK_AND_ASSIGN(Conn held, pool.Acquire(ctx_));
    ASSERT_TRUE(held.Exec(ctx_, "BEGIN"));
    // The server ends the session once the transaction sat idle past its
    // bound; waiting for that is this test's only sleep.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(held.Exec(ctx_, "SELECT 1")) << "the idle transaction's session was ended";
  }
  EXPECT_TRUE(pool.Exec(ctx_, "SELECT 1")) << "a fresh connection replaces it";
}

// Restarts the shared server, so it runs only where ctest runs it alone
// (the vorerero_pdb_restart_test entry sets VORERERO_TEST_RESTART_SERVER).
TEST(ServerRestartTest, ThePoolRecoversAfterTheServerRestarts) {
  if (!std::getenv("VORERERO_TEST_RESTART_SERVER")) GTEST_SKIP() << "restarts the server: runs alone";
  pgtest::TestDatabase db("pdb_restart");
  PGTEST_REQUIRE(db);
  Pool pool = testing::PoolFor(db, 3);
  ASSERT_TRUE(pool.Exec(Context::Background(), "CREATE TABLE t (id INT)"));
  for (const auto& op : kOperations) {
    FillIdle(pool, 3);
    ASSERT_EQ(pgtest::RestartServer(), "");
    Error err = op.run(pool);
    EXPECT_FALSE(err) << op.name << ": " << err.Message();
  }
}

}  // namespace
}  // namespace vorerero::pdb
