// The runner against PostgreSQL: scheduling in a caller's transaction,
// follow-ups, unique types and several runners on one database.
#include <atomic>
#include <future>
#include <latch>
#include <set>

#include "pkg/pdb/pg_error.h"
#include "pkg/pdb/transaction.h"
#include "pkg/task/task_test_fixture.h"
#include "pkg/task/transaction_context.h"

namespace vorerero::task::testing {
namespace {

// The poller sleeps until its idle deadline; only the commit's callback can
// wake it, so a task that runs without the clock moving was woken by the
// commit, and one whose transaction rolled back leaves nothing behind.
TEST_F(QueueTest, TasksScheduledInATransactionExistAndRunOnlyAfterItCommits) {
  Runner& runner = NewTestRunner();
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));  // poller and reaper idle

  struct Case {
    const char* name;
    bool commit;
  } cases[] = {{"committed", true}, {"rolled back", false}};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const Error kAbort = errors::New("abort");
    Error err = pdb::RunTransactionWithRetry(ctx_, db_, false, [&](pdb::Tx& tx) -> Error {
      auto id = runner.Schedule(NewReuseTransactionContext(tx.Ctx(), tx), clock_->Now(), "in tx",
                                std::make_shared<RecordTask>(n));
      EXPECT_TRUE(id) << c.name << ": " << (id ? "" : id.error().Message());
      if (id) {
        EXPECT_EQ(Count("id = '" + id->String() + "'"), 0) << c.name << ": visible before the commit";
      }
      return c.commit ? Error() : kAbort;
    });
    EXPECT_EQ(err, c.commit ? Error() : kAbort) << c.name;
  }
  ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 1; }));
  EXPECT_EQ(log_.Runs()[0].N, 1);
  ASSERT_TRUE(Eventually([&] { return Count() == 0; }));  // finished

  // A regular poll later still finds nothing of the rolled-back one.
  clock_->Advance(15s);
  ASSERT_TRUE(clock_->WaitForTimers(2));
  EXPECT_EQ(log_.Runs().size(), 1u);
}

// A task that fails returns follow-ups of itself with growing delays; each
// keeps the task's id and runs only once due.
TEST_F(QueueTest, FollowUpsKeepTheTaskAndRunAtTheirRetryTimes) {
  Runner& runner = NewTestRunner();
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  const TimePoint t0 = clock_->Now();
  auto scheduled = runner.Schedule(Context::WithValue(ctx_, reqtrace::RequestIDKey, std::string("req-1")), t0, "first",
                                   std::make_shared<RetryTask>(7));
  ASSERT_TRUE(scheduled) << scheduled.error().Message();

  auto row = [&]() -> Result<pdb::Row> {
    Result<pdb::Row> r =
        db_.QueryRow(ctx_, "SELECT timeout, state, description, request_id FROM tasks WHERE id = $1", *scheduled);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r;
  };
  struct Step {
    std::chrono::seconds advance;  // clock moves before the check
    size_t runs;                   // runs so far
    std::chrono::seconds due;      // the follow-up's due time after t0
    const char* description;
  } steps[] = {
      {0s, 1, 10s, "retry 1"},   // first run at once, follow-up 10 s later
      {15s, 2, 35s, "retry 2"},  // the 15 s poll runs it; the next is 20 s after that run
      {15s, 2, 35s, "retry 2"},  // at 30 s it is not due yet
  };
  for (const auto& s : steps) {
    clock_->Advance(s.advance);
    ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == s.runs && Count("state = 0") == 1; }))
        << "after " << s.advance.count() << " s: " << log_.Runs().size() << " runs";
    ASSERT_TRUE(clock_->WaitForTimers(2));
    Result<pdb::Row> r = row();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Get<TimePoint>("timeout").value(), t0 + s.due);
    EXPECT_EQ(r->Get<std::string>("description").value(), s.description);
    EXPECT_EQ(r->Get<std::string>("request_id").value(), "");  // only the first run carries it
    EXPECT_EQ(log_.Runs().size(), s.runs);
  }
  clock_->Advance(15s);  // 45 s: the last attempt runs and finishes
  ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 3 && Count() == 0; }));
  auto runs = log_.Runs();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runs[i].Attempt, i);
  int failures = 0;
  for (const auto& e : logger_->Entries()) {
    if (e.Message == "failed to execute task") ++failures;
  }
  EXPECT_EQ(failures, 2);
}

// Task bodies run on a bounded set of threads kept between runs, not on a
// thread made for each task.
TEST_F(QueueTest, TasksRunOnABoundedSetOfThreads) {
  Runner& runner = NewTestRunner(nullptr, RunnerTimes{.MaxRunning = 2});
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  constexpr int kTasks = 12;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kTasks / 3; ++i) {
      ASSERT_TRUE(runner.Schedule(ctx_, clock_->Now(), "pooled", std::make_shared<RecordTask>(i)));
    }
    ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == static_cast<size_t>(kTasks / 3 * (round + 1)); }));
  }
  ASSERT_TRUE(Eventually([&] { return Count() == 0; }));
  std::set<long> threads;
  for (const auto& run : log_.Runs()) threads.insert(run.Thread);
  EXPECT_LE(threads.size(), 2u);
}

// A task scheduled by a running task (in this process) is run without the
// clock moving: the schedule wakes the poller, which planned its poll
// before the claim that started the first task.
TEST_F(QueueTest, ATaskScheduledByARunningTaskRunsWithoutWaitingForThePoll) {
  Runner& runner = NewTestRunner();
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  ASSERT_TRUE(runner.Schedule(ctx_, clock_->Now(), "parent", std::make_shared<ChainTask>(3)));
  ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 4 && Count() == 0; }));
  auto runs = log_.Runs();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[i].N, 3 - i);  // each after the one that scheduled it
}

TEST_F(QueueTest, TheFirstRunCarriesTheSchedulingRequestID) {
  Runner& runner = NewTestRunner();
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  ASSERT_TRUE(runner.Schedule(Context::WithValue(ctx_, reqtrace::RequestIDKey, std::string("req-9")), clock_->Now(),
                              "traced", std::make_shared<RecordTask>(1)));
  ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 1; }));
  EXPECT_EQ(log_.Runs()[0].RequestID, "req-9");
}

// Many processes scheduling the same unique type at once store one row;
// every caller that is not told of a serialization failure succeeded.
TEST_F(QueueTest, UniqueTypesStayUniqueUnderConcurrentScheduling) {
  Runner& runner = NewTestRunner();  // not started: nothing claims
  constexpr int kCallers = 8;
  for (int round = 0; round < 3; ++round) {
    std::latch go(kCallers);
    std::vector<Error> errs(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        auto id = runner.Schedule(ctx_, clock_->Now(), "singleton", std::make_shared<SingletonTask>());
        if (!id) errs[i] = id.error();
      });
    }
    for (auto& t : callers) t.join();
    for (const Error& e : errs) {
      if (e) {
        EXPECT_EQ(pdb::SQLState(e), pdb::kSerializationFailure) << e.Message();
      }
    }
    EXPECT_EQ(Count("type_id = '" + kSingletonType.String() + "'"), 1) << "round " << round;
  }
  // A row in state 2 does not count as live.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE tasks SET state = 2"));
  ASSERT_TRUE(runner.Schedule(ctx_, clock_->Now(), "singleton", std::make_shared<SingletonTask>()));
  EXPECT_EQ(Count("state = 0"), 1);
}

// Three runners share one database: every task runs exactly once, with the
// spread rule off (runners registered just now) and on (the clock 200 s past
// the newest registration), where each runner takes only its share of ids.
TEST_F(QueueTest, ThreeRunnersRunEveryTaskExactlyOnce) {
  struct Case {
    const char* name;
    std::chrono::seconds offset;
    bool spread;
  } cases[] = {{"spread off", 0s, false}, {"spread on", 200s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runners_.clear();
    log_.runs.clear();
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM runners"));
    auto clock = std::make_shared<FakeClock>(WholeMicros(std::chrono::system_clock::now()) + c.offset);
    std::vector<Runner*> rs;
    for (int i = 0; i < 3; ++i) rs.push_back(&NewTestRunner(clock));
    constexpr int kTasks = 300;
    std::vector<UUID> ids;
    for (int i = 0; i < kTasks; ++i) {
      auto id = rs[i % 3]->Schedule(ctx_, clock->Now(), "task " + std::to_string(i), std::make_shared<RecordTask>(i));
      ASSERT_TRUE(id);
      ids.push_back(*id);
    }
    for (Runner* r : rs) r->Start();
    ASSERT_TRUE(Eventually([&] { return log_.Runs().size() >= kTasks && Count() == 0; }))
        << log_.Runs().size() << " runs, " << Count() << " rows left";
    std::map<int, int> perTask;
    for (const auto& run : log_.Runs()) ++perTask[run.N];
    EXPECT_EQ(perTask.size(), size_t{kTasks});
    for (const auto& [n, times] : perTask) EXPECT_EQ(times, 1) << "task " << n;
    if (!c.spread) continue;
    // Each runner ran only ids whose first three hex digits modulo 3 give
    // its slot; the positions 1 to 3 make the slots distinct.
    std::vector<UUID> byID;
    for (Runner* r : rs) byID.push_back(r->ID());
    std::sort(byID.begin(), byID.end());
    const std::time_t now = std::chrono::system_clock::to_time_t(clock->Now());
    std::tm local{};
    localtime_r(&now, &local);
    std::set<UUID> ranBy;
    for (const auto& run : log_.Runs()) {
      const int64_t position = std::find(byID.begin(), byID.end(), run.Runner) - byID.begin() + 1;
      const int64_t share = std::stoi(ids[run.N].String().substr(0, 3), nullptr, 16) % 3;
      EXPECT_EQ(share, spreadSlot(local.tm_hour, local.tm_min, position, 3)) << "task " << run.N;
      ranBy.insert(run.Runner);
    }
    EXPECT_EQ(ranBy.size(), 3u);
  }
}

}  // namespace
}  // namespace vorerero::task::testing

namespace vorerero::task::testing {
namespace {

std::atomic<bool> stopReturned{false};
std::atomic<int> cleanedUp{0};
std::atomic<int> cleanedUpAfterStop{0};

// A task whose clean-up takes a while: the instance the runner decoded
// waits (bounded) for Stop to return, and counts when it saw that happen.
struct SlowCleanupTask final : Task {
  bool ran = false;
  RunResult Run(const Context&, Runner&) override {
    ran = true;
    return {};
  }
  ~SlowCleanupTask() override {
    if (!ran) return;
    for (int i = 0; i < 200 && !stopReturned; ++i) std::this_thread::sleep_for(10ms);
    if (stopReturned) ++cleanedUpAfterStop;
    ++cleanedUp;
  }
};
inline void to_json(nlohmann::json&, const SlowCleanupTask&) {}
inline void from_json(const nlohmann::json&, SlowCleanupTask&) {}

// Once Stop returns, nothing of a task runs any more, its clean-up included.
TEST_F(QueueTest, StopWaitsForTheWholeOfEveryRunningTask) {
  stopReturned = false;
  cleanedUp = 0;
  cleanedUpAfterStop = 0;
  ASSERT_FALSE(registry_->RegisterType("Slow clean-up", *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0006"),
                                       std::make_shared<SlowCleanupTask>()));
  Runner& runner = NewTestRunner();
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  ASSERT_TRUE(runner.Schedule(ctx_, clock_->Now(), "slow", std::make_shared<SlowCleanupTask>()));
  ASSERT_TRUE(Eventually([&] { return Count() == 0; }));  // finished, clean-up under way
  runner.Stop();
  stopReturned = true;
  runners_.clear();
  ASSERT_TRUE(Eventually([] { return cleanedUp == 1; }));
  EXPECT_EQ(cleanedUpAfterStop, 0);
}

// Holds its worker until the gate opens.
std::atomic<bool> gateOpen{false};
std::atomic<bool> gateEntered{false};
struct GateTask final : Task {
  RunResult Run(const Context& ctx, Runner&) override {
    gateEntered = true;
    while (!gateOpen && !ctx.Done()) std::this_thread::sleep_for(5ms);
    return {};
  }
};
inline void to_json(nlohmann::json&, const GateTask&) {}
inline void from_json(const nlohmann::json&, GateTask&) {}

// Shuts the gate and schedules n gate tasks due at `at` in one transaction,
// so that one claim takes them all.
Error scheduleGated(const Context& ctx, const pdb::DB& db, Runner& runner, TimePoint at, int n) {
  gateOpen = false;
  gateEntered = false;
  return pdb::RunTransactionWithRetry(ctx, db, false, [&](pdb::Tx& tx) -> Error {
    for (int i = 0; i < n; ++i) {
      VORERERO_RETURN_IF_ERROR(
          runner.Schedule(NewReuseTransactionContext(tx.Ctx(), tx), at, "gated", std::make_shared<GateTask>()));
    }
    return {};
  });
}

// The backlog admission reads is the unfinished work: tasks a claim that
// was not full took, still running or queued behind the workers, count
// until they finish, and the writers are held back meanwhile.
TEST_F(QueueTest, TheBacklogCountsClaimedWorkUntilItFinishes) {
  ASSERT_FALSE(registry_->RegisterType("Gate", *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0008"),
                                       std::make_shared<GateTask>()));
  Runner& runner = NewTestRunner(nullptr, RunnerTimes{.MaxRunning = 1, .BacklogLimit = 3, .BacklogWait = 0s});
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  constexpr int kTasks = 8;  // fewer than a claim takes
  ASSERT_OK(scheduleGated(ctx_, db_, runner, clock_->Now(), kTasks));
  // All claimed, and one running: the runner has taken the claim into its
  // count, which it does before it starts the first of them.
  ASSERT_TRUE(Eventually([&] { return Count("state = 0") == 0 && gateEntered; }));
  EXPECT_GE(runner.Backlog(), kTasks);
  EXPECT_FALSE(runner.AdmitWork(ctx_));
  gateOpen = true;
  ASSERT_TRUE(Eventually([&] { return Count() == 0; }));
  clock_->Advance(1s);  // the count may be taken again
  EXPECT_TRUE(runner.AdmitWork(ctx_));
  EXPECT_LT(runner.Backlog(), kTasks);
}

// A writer held back at the bound waits for the work to finish: it is let
// in as soon as enough of it has, and refused once its wait is over.
TEST_F(QueueTest, AWriterHeldAtTheBoundIsAdmittedWhenWorkFinishesWithinItsWait) {
  ASSERT_FALSE(registry_->RegisterType("Gate", *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0008"),
                                       std::make_shared<GateTask>()));
  Runner& runner = NewTestRunner(nullptr, RunnerTimes{.MaxRunning = 1, .BacklogLimit = 3, .BacklogWait = 1s});
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  for (bool finishes : {true, false}) {
    SCOPED_TRACE(finishes ? "the work finishes" : "the wait ends");
    ASSERT_OK(scheduleGated(ctx_, db_, runner, clock_->Now(), 8));
    ASSERT_TRUE(Eventually([&] { return Count("state = 0") == 0 && gateEntered; }));
    // Nothing moves while the gate is shut: the writer's wait is the one
    // timer more.
    const size_t idle = clock_->Timers();
    std::promise<bool> admitted;
    std::future<bool> answer = admitted.get_future();
    std::jthread writer([&] { admitted.set_value(runner.AdmitWork(ctx_)); });
    ASSERT_TRUE(clock_->WaitForTimers(idle + 1));
    if (finishes) {
      gateOpen = true;  // the clock stays: only the finishes can let it in
    } else {
      clock_->Advance(1s);
    }
    const bool answered = Eventually([&] { return answer.wait_for(0s) == std::future_status::ready; });
    EXPECT_TRUE(answered);
    if (!answered) clock_->Advance(1s);  // ends the wait, so the writer can be joined
    EXPECT_EQ(answer.get(), finishes);
    gateOpen = true;
    ASSERT_TRUE(Eventually([&] { return Count() == 0; }));
  }
}

// Work that another process scheduled reaches a writer's admission within a
// count period, also while this runner's poller waits out its idle
// deadline (a claim of its own slot that was not full, or no claim at all).
TEST_F(QueueTest, AdmissionSeesWorkScheduledElsewhereWithinACountPeriod) {
  Runner& writer = NewTestRunner(nullptr, RunnerTimes{.BacklogLimit = 10, .BacklogWait = 0s});
  Runner& elsewhere = NewTestRunner();  // never started: its tasks wait
  writer.Start();
  ASSERT_TRUE(clock_->WaitForTimers(3));  // both reapers and the writer's poller idle
  EXPECT_TRUE(writer.AdmitWork(ctx_));
  constexpr int kTasks = 20;
  ASSERT_OK(pdb::RunTransactionWithRetry(ctx_, db_, false, [&](pdb::Tx& tx) -> Error {
    for (int i = 0; i < kTasks; ++i) {
      VORERERO_RETURN_IF_ERROR(elsewhere.Schedule(NewReuseTransactionContext(tx.Ctx(), tx), clock_->Now(), "elsewhere",
                                                  std::make_shared<RecordTask>(i)));
    }
    return {};
  }));
  clock_->Advance(1s);
  EXPECT_FALSE(writer.AdmitWork(ctx_));
  EXPECT_GE(writer.Backlog(), kTasks);
  EXPECT_EQ(Count("state = 0"), kTasks);  // the poller claimed nothing meanwhile
}

}  // namespace
}  // namespace vorerero::task::testing
