// The task store's claims, finishing, resets and follow-ups on PostgreSQL.
#include "pkg/task/pg_storage.h"

#include <fmt/ranges.h>

#include <future>
#include <map>
#include <set>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/testing/plans.h"
#include "pkg/pdb/transaction.h"
#include "pkg/reqtrace/reqtrace.h"
#include "pkg/task/task_test_fixture.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::task::testing {
namespace {

template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

class StorageTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    store_ = NewPostgresStorage(db_, clock_);
    t0_ = clock_->Now();
  }
  // A waiting record task due at due.
  Info Save(TimePoint due, std::string description = "task") {
    Info info{.TaskID = UUID::NewRandom(),
              .TypeID = kRecordType,
              .Name = "Record",
              .Description = std::move(description),
              .Timeout = due};
    auto saved = store_->SaveTask(ctx_, info, R"({"N":1})", false, false, nullptr, UUID());
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().Message());
    return info;
  }
  // Sessions of the test database waiting for a lock.
  int64_t LockWaiters() {
    auto r = db_.QueryRow(ctx_,
                          "SELECT count(*) FROM pg_stat_activity "
                          "WHERE datname = current_database() AND wait_event_type = 'Lock'");
    return r ? r->Get<int64_t>(0).value_or(0) : 0;
  }
  std::string Where(const Info& i, const std::string& cond) { return "id = '" + i.TaskID.String() + "' AND " + cond; }

  // Statistics taken while the queue holds a few waiting tasks, not yet due.
  void AnalyzeAlmostEmpty() {
    for (int i = 0; i < 20; ++i) Save(t0_ + 1h, "later");
    ASSERT_OK(db_.Exec(ctx_, "ANALYZE tasks"));
  }
  // kClaimed tasks in progress, a third of them other's, the rest this runner's.
  static constexpr int64_t kClaimed = 3000;
  void AddClaimed(const UUID& other) {
    ASSERT_OK(db_.Exec(ctx_,
                       "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data, "
                       "request_id) SELECT gen_random_uuid(), $1::uuid, CASE WHEN g % 3 = 0 THEN $2::uuid ELSE "
                       "$3::uuid END, 'Record', 'claimed', 1, $4::timestamp, '\\x00', '' "
                       "FROM generate_series(1, $5::int) g",
                       kRecordType, other, runner_, t0_, kClaimed));
  }
  // t as an SQL timestamp literal.
  std::string Literal(TimePoint t) {
    auto r = db_.QueryRow(ctx_, "SELECT quote_literal($1::timestamp::text)", t);
    EXPECT_TRUE(r);
    return r ? r->Get<std::string>(0).value_or("") + "::timestamp" : "";
  }
  // The last statement hook saw that starts with prefix.
  static std::string LastRun(const pdb::testing::RecordingHook& hook, std::string_view prefix) {
    std::string last;
    for (const std::string& q : hook.Queries())
      if (q.starts_with(prefix)) last = q;
    EXPECT_FALSE(last.empty()) << prefix;
    return last;
  }
  // Both plans of sql run with args read tasks through the primary key and
  // use none of the scans named in bad.
  void ExpectFoundByKey(const std::string& sql, const std::vector<std::string>& args,
                        const std::vector<std::string>& bad) {
    auto scans = pdb::testing::ScansOf(ctx_, db_.Main(), sql, args);
    ASSERT_TRUE(scans) << scans.error().Message();
    for (const auto* plan : {&scans->Custom, &scans->Generic}) {
      const std::string shown = fmt::format("{}", fmt::join(*plan, "; "));
      EXPECT_TRUE(pdb::testing::AnyScan(*plan, "using tasks_pkey")) << shown;
      for (const std::string& b : bad) EXPECT_FALSE(pdb::testing::AnyScan(*plan, b)) << b << " in " << shown;
    }
  }

  std::shared_ptr<PgStorage> store_;
  TimePoint t0_;
  const UUID runner_ = UUID::NewRandom();
};

TEST_F(StorageTest, AClaimTakesDueWaitingTasksInDueOrderUpToItsLimit) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  const Info later = Save(t0_ + 1s, "later"), now = Save(t0_, "now"), earlier = Save(t0_ - 1s, "earlier");
  struct Case {
    int limit;
    std::vector<std::string> claimed;
  } cases[] = {{1, {"earlier"}}, {50, {"now"}}, {50, {}}};
  for (const auto& c : cases) {
    auto got = store_->AcquireTasks(ctx_, runner_, t0_, c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> names;
    for (const Info& i : *got) names.push_back(i.Description);
    EXPECT_EQ(names, c.claimed) << "limit " << c.limit;
  }
  EXPECT_EQ(Count(Where(earlier, "state = 1 AND runner_id = '" + runner_.String() + "'")), 1);
  EXPECT_EQ(Count(Where(now, "state = 1")), 1);
  EXPECT_EQ(Count(Where(later, "state = 0")), 1);  // due in the future
  // A runner without a row claims nothing.
  EXPECT_FALSE(store_->AcquireTasks(ctx_, UUID::NewRandom(), t0_ + 2s, 50));
}

TEST_F(StorageTest, FinishingATaskThatIsNotInProgressFailsAndKeepsIt) {
  const Info waiting = Save(t0_);
  Error err = store_->FinishTask(ctx_, runner_, waiting.TaskID);
  EXPECT_EQ(err.Message(), "task '" + waiting.TaskID.String() + "' not in 'In Progress' state");
  EXPECT_NE(errors::As<TaskNotInProgressErr>(err), nullptr);  // the runner does not try it again
  EXPECT_EQ(Count(), 1);
}

// A batch finish deletes exactly the rows still in progress and names them;
// a row returned to waiting meanwhile, or gone, stays as it is.
TEST_F(StorageTest, ABatchFinishDeletesOnlyTheTasksInProgress) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  const Info a = Save(t0_, "a"), b = Save(t0_, "b");
  ASSERT_TRUE(store_->AcquireTasks(ctx_, runner_, t0_, 50));
  const Info waiting = Save(t0_, "waiting");
  const UUID gone = UUID::NewRandom();
  // Another runner's finish, or follow-up, leaves the rows of this one.
  auto others = store_->FinishTasks(ctx_, UUID::NewRandom(), {a.TaskID, b.TaskID});
  ASSERT_TRUE(others);
  EXPECT_TRUE(others->empty());
  Info overwrite = a;
  overwrite.Description = "not mine";
  auto refused = store_->SaveTask(ctx_, overwrite, R"({"N":9})", false, true, nullptr, UUID::NewRandom());
  ASSERT_FALSE(refused);
  EXPECT_NE(errors::As<TaskNotInProgressErr>(refused.error()), nullptr);
  EXPECT_EQ(Count("state = 1"), 2);
  auto finished = store_->FinishTasks(ctx_, runner_, {a.TaskID, waiting.TaskID, gone, b.TaskID});
  ASSERT_TRUE(finished) << finished.error().Message();
  std::set<UUID> got(finished->begin(), finished->end());
  EXPECT_EQ(got, (std::set<UUID>{a.TaskID, b.TaskID}));
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Count(Where(waiting, "state = 0")), 1);
  auto none = store_->FinishTasks(ctx_, runner_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Statistics taken while the queue held only a few waiting tasks, then
// thousands of claims with no ANALYZE since: a batch finish still finds its
// rows through the primary key, in the plan for its values and in the
// generic one a prepared statement switches to, never through a scan of the
// state or runner index (which those statistics make look cheap, and whose
// dead entries a bitmap scan reads through). It deletes the same rows.
TEST_F(StorageTest, ABatchFinishFindsItsRowsByKeyWhateverTheStatistics) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  AnalyzeAlmostEmpty();
  const Info a = Save(t0_, "a"), b = Save(t0_, "b");
  ASSERT_TRUE(store_->AcquireTasks(ctx_, runner_, t0_, 50));
  const UUID other = UUID::NewRandom();
  AddClaimed(other);
  const Info waiting = Save(t0_, "waiting");
  auto hook = std::make_shared<pdb::testing::RecordingHook>();
  db_.Main().AddQueryHook(hook);
  auto theirs = db_.QueryRow(ctx_, "SELECT id FROM tasks WHERE runner_id = $1 LIMIT 1", other);
  ASSERT_TRUE(theirs);
  auto finished = store_->FinishTasks(ctx_, runner_, {a.TaskID, waiting.TaskID, *theirs->Get<UUID>(0), b.TaskID});
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(std::set<UUID>(finished->begin(), finished->end()), (std::set<UUID>{a.TaskID, b.TaskID}));
  EXPECT_EQ(Count("description IN ('a', 'b')"), 0);
  EXPECT_EQ(Count("state = 1"), kClaimed);
  EXPECT_EQ(Count("description = 'waiting' AND state = 0"), 1);

  auto mine = db_.Query(ctx_, "SELECT id FROM tasks WHERE runner_id = $1 LIMIT 2", runner_);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  const std::string ids =
      "ARRAY['" + (*mine)[0].Get<UUID>(0)->String() + "', '" + (*mine)[1].Get<UUID>(0)->String() + "']::uuid[]";
  ExpectFoundByKey(LastRun(*hook, "DELETE FROM tasks"),
                   {std::to_string(StateInProgress), ids, "'" + runner_.String() + "'::uuid"},
                   {"tasks_state_timeout_idx", "tasks_runner_id", "Seq Scan on tasks"});
}

// The same statistics: a claim finds the due tasks through the state and
// due-time index and updates them through the primary key, in both plans,
// not through a scan of every task; it takes the same tasks.
TEST_F(StorageTest, AClaimUpdatesItsRowsByKeyWhateverTheStatistics) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  AnalyzeAlmostEmpty();
  AddClaimed(UUID::NewRandom());
  const Info now = Save(t0_, "now"), earlier = Save(t0_ - 1s, "earlier");
  Save(t0_ + 1s, "not yet");
  auto hook = std::make_shared<pdb::testing::RecordingHook>();
  db_.Main().AddQueryHook(hook);
  auto got = store_->AcquireTasks(ctx_, runner_, t0_, 5);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> names;
  for (const Info& i : *got) names.push_back(i.Description);
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "now"}));
  EXPECT_EQ(Count("description IN ('earlier', 'now') AND state = 1 AND runner_id = '" + runner_.String() + "'"), 2);

  ExpectFoundByKey(LastRun(*hook, "WITH me AS"),
                   {"'" + runner_.String() + "'", std::to_string(StateInProgress), std::to_string(StateWaiting),
                    Literal(t0_), Literal(t0_ - 1h), "1200", "5"},
                   {"tasks_runner_id", "Seq Scan on tasks"});
}

// A task scheduled by a running task (its row written as bookkeeping, see
// kTaskRunKey) is stored as one scheduled anywhere else, and a record the
// columns refuse is refused all the same.
TEST_F(StorageTest, ATaskScheduledFromARunIsStoredAsAnyOther) {
  const TimePoint due = t0_ + 5s;
  struct Case {
    std::string name;
    Context ctx;
  } cases[] = {
      {"plain", ctx_},
      {"from a run", Context::WithValue(ctx_, kTaskRunKey, true)},
      {"from a run of a request",
       Context::WithValue(Context::WithValue(ctx_, kTaskRunKey, true), reqtrace::RequestIDKey, std::string("req-1"))},
  };
  for (const auto& c : cases) {
    const Info info{
        .TaskID = UUID::NewRandom(), .TypeID = kRecordType, .Name = "Record", .Description = c.name, .Timeout = due};
    auto saved = store_->SaveTask(c.ctx, info, R"({"N":4})", false, false, nullptr, UUID());
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().Message();
    auto row = db_.QueryRow(ctx_,
                            "SELECT type_id, runner_id, name, state, timeout, convert_from(data, 'UTF8'), request_id "
                            "FROM tasks WHERE id = $1 AND description = $2",
                            info.TaskID, c.name);
    ASSERT_TRUE(row) << c.name << ": " << row.error().Message();
    EXPECT_EQ(row->Get<UUID>(0).value(), kRecordType) << c.name;
    EXPECT_EQ(row->Get<UUID>(1).value(), UUID()) << c.name;
    EXPECT_EQ(row->Get<std::string>(2).value(), "Record") << c.name;
    EXPECT_EQ(row->Get<int64_t>(3).value(), StateWaiting) << c.name;
    EXPECT_EQ(row->Get<TimePoint>(4).value(), due) << c.name;
    EXPECT_EQ(row->Get<std::string>(5).value(), R"({"N":4})") << c.name;
    const std::string* request = c.ctx.Value(reqtrace::RequestIDKey);
    EXPECT_EQ(row->Get<std::string>(6).value(), request ? *request : "") << c.name;

    Info nameless = info;
    nameless.TaskID = UUID::NewRandom();
    nameless.Name.clear();  // written as NULL
    auto refused = store_->SaveTask(c.ctx, nameless, R"({"N":4})", false, false, nullptr, UUID());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(pdb::SQLState(refused.error()), "23502") << c.name;
  }
  EXPECT_EQ(Count(), 3);
}

// Runners claiming at once, in batches smaller than the backlog, take every
// task exactly once between them.
TEST_F(StorageTest, ConcurrentClaimsTakeEachTaskOnce) {
  constexpr int kRunners = 4, kTasks = 120;
  std::vector<UUID> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.push_back(UUID::NewRandom());
    ASSERT_FALSE(store_->SaveRunner(ctx_, runners.back(), "host"));
  }
  for (int i = 0; i < kTasks; ++i) Save(t0_ - std::chrono::milliseconds(i));
  std::vector<std::future<Result<std::vector<UUID>>>> claims;
  for (const UUID& r : runners) {
    claims.push_back(std::async(std::launch::async, [&, r]() -> Result<std::vector<UUID>> {
      std::vector<UUID> mine;
      while (true) {
        VORERERO_TRY(auto batch, store_->AcquireTasks(ctx_, r, t0_, 7));
        // A claim whose rows all went to another one meanwhile comes back
        // empty while others still wait.
        if (batch.empty() && Count("state = 0") == 0) return mine;
        for (size_t i = 1; i < batch.size(); ++i) {
          if (batch[i].Timeout < batch[i - 1].Timeout) return Unexpected(errors::New("batch not in due order"));
        }
        for (const Info& i : batch) mine.push_back(i.TaskID);
      }
    }));
  }
  std::map<UUID, int> claimed;
  for (auto& c : claims) {
    auto ids = c.get();
    ASSERT_TRUE(ids) << ids.error().Message();
    for (const UUID& id : *ids) ++claimed[id];
  }
  EXPECT_EQ(claimed.size(), size_t{kTasks});
  for (const auto& [id, n] : claimed) EXPECT_EQ(n, 1) << id.String();
  EXPECT_EQ(Count("state = 1"), kTasks);
}

// "heartbeat < threshold" is strict: a runner exactly 90 s silent keeps
// its tasks; a microsecond later they are freed and its row removed.
TEST_F(StorageTest, AResetFreesOnlyTheTasksOfRunnersSilentLongerThanTheTimeout) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  const Info held = Save(t0_);
  ASSERT_TRUE(store_->AcquireTasks(ctx_, runner_, t0_, 50));
  struct Case {
    std::chrono::microseconds advance;
    int64_t waiting;
    int64_t runners;
  } cases[] = {{90s, 0, 1}, {1us, 1, 0}};
  for (const auto& c : cases) {
    clock_->Advance(c.advance);
    ASSERT_FALSE(store_->ResetTasks(ctx_, 90s));
    EXPECT_EQ(Count(Where(held, "state = 0 AND runner_id = '00000000-0000-0000-0000-000000000000'")), c.waiting);
    auto runners = db_.QueryRow(ctx_, "SELECT count(*) FROM runners");
    ASSERT_TRUE(runners);
    EXPECT_EQ(runners->Get<int64_t>(0).value(), c.runners);
  }
  // The next heartbeat registers the runner again.
  ASSERT_FALSE(store_->PingRunner(ctx_, runner_, "host"));
  EXPECT_TRUE(store_->AcquireTasks(ctx_, runner_, clock_->Now(), 50));
}

// A claim racing a reset that declares its runner dead: whichever wins, no
// task ends up in progress under a runner that has no row, where no later
// reset would ever find it.
TEST_F(StorageTest, AClaimRacingTheResetOfItsRunnerLeavesNoTaskWithoutARunner) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  Save(t0_);
  clock_->Advance(91s);
  // Holds the runner's row so that the reset and the claim meet.
  auto blocker = db_.Begin(ctx_);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->Query("SELECT id FROM runners WHERE id = $1 FOR UPDATE", runner_));
  auto reset = std::async(std::launch::async, [&] { return store_->ResetTasks(ctx_, 90s); });
  EXPECT_TRUE(Eventually([&] { return LockWaiters() >= 1; }));
  auto claim =
      std::async(std::launch::async, [&] { return errorOf(store_->AcquireTasks(ctx_, runner_, clock_->Now(), 50)); });
  EXPECT_TRUE(Eventually([&] { return claim.wait_for(0s) == std::future_status::ready || LockWaiters() >= 2; }));
  EXPECT_FALSE(blocker->Rollback());
  EXPECT_FALSE(reset.get());
  (void)claim.get();  // fails when the reset came first
  EXPECT_EQ(Count("state = 1 AND runner_id NOT IN (SELECT id FROM runners)"), 0);
  EXPECT_EQ(Count(), 1);
}

// A claim that waits for a task row has read its runner's row already: a
// reset meanwhile must wait for the claim and then free what it took, or
// the task stays in progress under a runner no later reset finds.
TEST_F(StorageTest, AClaimWaitingForATaskRowHoldsItsRunnerAgainstAReset) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  const Info held = Save(t0_);
  clock_->Advance(91s);
  // Holds the task's row so that the claim waits with its runner read.
  auto blocker = db_.Begin(ctx_);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->Query("SELECT id FROM tasks WHERE id = $1 FOR UPDATE", held.TaskID));
  auto claim = std::async(std::launch::async, [&] { return store_->AcquireTasks(ctx_, runner_, clock_->Now(), 50); });
  EXPECT_TRUE(Eventually([&] { return LockWaiters() >= 1; }));
  auto reset = std::async(std::launch::async, [&] { return store_->ResetTasks(ctx_, 90s); });
  EXPECT_TRUE(Eventually([&] { return reset.wait_for(0s) == std::future_status::ready || LockWaiters() >= 2; }));
  EXPECT_FALSE(blocker->Rollback());
  auto claimed = claim.get();
  ASSERT_TRUE(claimed) << claimed.error().Message();
  EXPECT_EQ(claimed->size(), 1u);
  EXPECT_FALSE(reset.get());
  EXPECT_EQ(Count("state = 1 AND runner_id NOT IN (SELECT id FROM runners)"), 0);
  EXPECT_EQ(Count(Where(held, "state = 0")), 1);
}

// A runner that beats between a reset's look-up and its removal is alive:
// it keeps its row and its tasks.
TEST_F(StorageTest, AResetSparesARunnerWhoseHeartbeatArrivesMeanwhile) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  const Info held = Save(t0_);
  ASSERT_TRUE(store_->AcquireTasks(ctx_, runner_, t0_, 50));
  clock_->Advance(91s);
  // The heartbeat's update holds the row while the reset looks.
  auto beat = db_.Begin(ctx_);
  ASSERT_TRUE(beat);
  ASSERT_TRUE(beat->Exec("UPDATE runners SET heartbeat = $1 WHERE id = $2", clock_->Now(), runner_));
  auto reset = std::async(std::launch::async, [&] { return store_->ResetTasks(ctx_, 90s); });
  EXPECT_TRUE(Eventually([&] { return reset.wait_for(0s) == std::future_status::ready || LockWaiters() >= 1; }));
  EXPECT_FALSE(beat->Commit());
  EXPECT_FALSE(reset.get());
  EXPECT_EQ(Count(Where(held, "state = 1 AND runner_id = '" + runner_.String() + "'")), 1);
  auto runners = db_.QueryRow(ctx_, "SELECT count(*) FROM runners");
  ASSERT_TRUE(runners);
  EXPECT_EQ(runners->Get<int64_t>(0).value(), 1);
}

// A reschedule during the run wins over the follow-up's time only when it
// is earlier; a follow-up whose row is gone fails to save.
TEST_F(StorageTest, AFollowUpKeepsAnEarlierRescheduleMadeDuringTheRun) {
  ASSERT_FALSE(store_->SaveRunner(ctx_, runner_, "host"));
  struct Case {
    std::chrono::seconds rescheduled;
    std::chrono::seconds followUp;
    std::chrono::seconds stored;
  } cases[] = {{5s, 60s, 5s}, {120s, 60s, 60s}};
  for (const auto& c : cases) {
    const Info task = Save(t0_);
    auto claimed = store_->AcquireTasks(ctx_, runner_, t0_, 50);
    ASSERT_TRUE(claimed && claimed->size() == 1);
    ASSERT_FALSE(store_->RescheduleTask(ctx_, task.TaskID, t0_ + c.rescheduled));
    Info next = task;
    next.Timeout = t0_ + c.followUp;
    next.Description = "follow-up";
    ASSERT_TRUE(store_->SaveTask(ctx_, next, R"({"N":2})", false, true, &(*claimed)[0], runner_));
    auto row = db_.QueryRow(ctx_, "SELECT timeout, state FROM tasks WHERE id = $1", task.TaskID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<TimePoint>(0).value(), t0_ + c.stored) << c.rescheduled.count();
    EXPECT_EQ(row->Get<int64_t>(1).value(), StateWaiting);
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
    auto gone = store_->SaveTask(ctx_, next, R"({"N":3})", false, true, &(*claimed)[0], runner_);
    EXPECT_TRUE(!gone && errors::Is(gone.error(), pdb::ErrNoRows));
  }
  EXPECT_EQ(store_->RescheduleTask(ctx_, UUID::NewRandom(), t0_).Message(), "no such task");
}

// A task of an ordinary type whose insert meets a serialization failure in
// the caller's transaction is not reported as stored: the failure reaches
// the retrying caller, whose second attempt stores it.
TEST_F(StorageTest, ASerializationFailureOnAnOrdinaryTaskRerunsTheCallersTransaction) {
  Runner& runner = NewTestRunner();
  std::vector<Error> scheduleErrors;
  int attempts = 0;
  Error err = pdb::RunTransactionWithRetry(
      ctx_, db_, true,
      [&](pdb::Tx& tx) -> Error {
        ++attempts;
        VORERERO_RETURN_IF_ERROR(tx.Query("SELECT count(*) FROM tasks WHERE type_id = $1", kRecordType));
        if (attempts == 1) {
          // Meanwhile another process reads the same rows and commits a task.
          VORERERO_TRY(auto other, db_.Begin(ctx_));
          if (auto r = other.Exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"); !r) return r.error();
          if (auto r = other.Query("SELECT count(*) FROM tasks WHERE type_id = $1", kRecordType); !r) return r.error();
          if (auto r = other.Exec("INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data) "
                                  "VALUES ($1, $2, $3, 'Record', 'other', 0, $4, '\\x7b7d')",
                                  UUID::NewRandom(), kRecordType, UUID(), t0_);
              !r) {
            return r.error();
          }
          VORERERO_RETURN_IF_ERROR(other.Commit());
        }
        auto id =
            runner.Schedule(NewReuseTransactionContext(tx.Ctx(), tx), t0_, "mine", std::make_shared<RecordTask>(1));
        scheduleErrors.push_back(id ? Error() : id.error());
        return id ? Error() : id.error();
      },
      pdb::RetryPolicy{[](const Context&, std::chrono::milliseconds) {}, [] { return 0.0; }});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 2);
  // The insert travels with the caller's next statement (here its COMMIT),
  // which reports the failure: Schedule itself succeeds both times.
  ASSERT_EQ(scheduleErrors.size(), 2u);
  EXPECT_FALSE(scheduleErrors[0]);
  EXPECT_FALSE(scheduleErrors[1]);
  EXPECT_EQ(Count("description = 'mine'"), 1);
}

// On the caller's transaction even a unique type's serialization failure
// goes back to the caller: the failed insert has aborted that transaction,
// whose retry then stores the task.
TEST_F(StorageTest, ASerializationFailureOnAUniqueTaskInTheCallersTransactionRerunsIt) {
  Runner& runner = NewTestRunner();
  for (const char* sql : {"CREATE SEQUENCE inserts",
                          "CREATE FUNCTION fail_first_insert() RETURNS trigger AS $$ BEGIN "
                          "IF nextval('inserts') = 1 THEN "
                          "RAISE EXCEPTION 'could not serialize access' USING ERRCODE = '40001'; END IF; "
                          "RETURN NEW; END $$ LANGUAGE plpgsql",
                          "CREATE TRIGGER fail_first_insert BEFORE INSERT ON tasks "
                          "FOR EACH ROW EXECUTE FUNCTION fail_first_insert()"}) {
    auto made = db_.Exec(ctx_, sql);
    ASSERT_TRUE(made) << made.error().Message();
  }
  int attempts = 0;
  Error err = pdb::RunTransactionWithRetry(
      ctx_, db_, false,
      [&](pdb::Tx& tx) -> Error {
        ++attempts;
        auto id = runner.Schedule(NewReuseTransactionContext(tx.Ctx(), tx), t0_, "singleton",
                                  std::make_shared<SingletonTask>());
        return id ? Error() : id.error();
      },
      pdb::RetryPolicy{[](const Context&, std::chrono::milliseconds) {}, [] { return 0.0; }});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(Count("type_id = '" + kSingletonType.String() + "'"), 1);
}

}  // namespace
}  // namespace vorerero::task::testing
