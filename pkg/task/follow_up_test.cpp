// Follow-ups that cannot be stored at once, or cannot be built at all, do
// not leave their row in progress for the rest of the process's life.
#include "pkg/task/task_test_fixture.h"
#include "pkg/task/testing/forwarding_storage.h"

namespace vorerero::task::testing {
namespace {

// The real store, whose first outcome stores (follow-up saves and finishes)
// fail as a lost connection would.
class flakyOutcomes final : public ForwardingStorage {
 public:
  flakyOutcomes(std::shared_ptr<Storage> next, int failures) : ForwardingStorage(std::move(next)), left_(failures) {}
  Result<Info> SaveTask(const Context& c, const Info& i, const std::string& d, bool u, bool up, const Info* p,
                        const UUID& r) override {
    if (up && left_.fetch_sub(1) > 0) return Unexpected(errors::New("connection lost"));
    return ForwardingStorage::SaveTask(c, i, d, u, up, p, r);
  }
  Error FinishTask(const Context& c, const UUID& r, const UUID& id) override {
    if (left_.fetch_sub(1) > 0) return errors::New("connection lost");
    return ForwardingStorage::FinishTask(c, r, id);
  }

 private:
  std::atomic<int> left_;
};

// The real store, except that finishes report success and delete nothing:
// what a crash leaves when it loses a finish committed without waiting for
// the WAL flush.
class lostFinishes final : public ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  Result<std::vector<UUID>> FinishTasks(const Context&, const UUID&, const std::vector<UUID>& ids) override {
    return ids;
  }
};

// Not registered: a follow-up of this type cannot be encoded.
struct Unregistered final : Task {
  RunResult Run(const Context&, Runner&) override { return {}; }
};
// Asks for a follow-up that cannot be built (Rejected false) or that the
// database rejects: an empty description is written as NULL.
struct BadFollowUpTask final : Task {
  int N = 0;
  bool Rejected = false;
  RunResult Run(const Context&, Runner& runner) override {
    if (runLog) runLog->Add({N, 0, runner.ID(), ""});
    if (Rejected) return RunResult{.Task = std::make_shared<RecordTask>(N), .Description = "", .At = retryClock->Now()};
    return RunResult{.Task = std::make_shared<Unregistered>(), .Description = "never", .At = retryClock->Now()};
  }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BadFollowUpTask, N, Rejected)
const UUID kBadFollowUpType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0005");

class FollowUpTest : public QueueTest {
 protected:
  Runner& NewRunnerOn(std::shared_ptr<Storage> storage) {
    auto made = NewRunner(
        ctx_, registry_, std::move(storage), "host",
        [l = logger_] { return std::static_pointer_cast<vorerero::Logger>(l); }, clock_);
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    runners_.push_back(made->Runner);
    return *runners_.back();
  }
  int Logged(const std::string& message) {
    int n = 0;
    for (const auto& e : logger_->Entries()) n += e.Message == message;
    return n;
  }
};

// Outcomes that fail to store are stored again after 1 s and 2 s on the
// runner's clock, instead of leaving the row in progress until the process
// ends (and a finished task to run again then).
TEST_F(FollowUpTest, AnOutcomeWhoseStoreFailsIsStoredAgainLater) {
  struct Case {
    std::shared_ptr<Task> task;
    std::string failure;
    std::string stored;  // the rows left once stored
    int64_t rows;
  } cases[] = {
      {std::make_shared<RetryTask>(3), "failed to reschedule task", "state = 0 AND description = 'retry 1'", 1},
      {std::make_shared<RecordTask>(4), "failed to finalize", "true", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const int logged = Logged(c.failure);
    Runner& runner = NewRunnerOn(std::make_shared<flakyOutcomes>(NewPostgresStorage(db_, clock_), 2));
    runner.Start();
    ASSERT_TRUE(clock_->WaitForTimers(2));
    ASSERT_TRUE(runner.Schedule(ctx_, clock_->Now(), "first", c.task));
    ASSERT_TRUE(Eventually([&] { return Logged(c.failure) == logged + 1 && Count("state = 1") == 1; }));
    ASSERT_TRUE(clock_->WaitForTimers(3));  // the worker waits for its retry
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Logged(c.failure) == logged + 2; }));
    EXPECT_EQ(Count("state = 1"), 1);
    ASSERT_TRUE(clock_->WaitForTimers(3));
    clock_->Advance(2s);
    ASSERT_TRUE(Eventually([&] { return Count(c.stored) == c.rows && Count("state = 1") == 0; }));
    runner.Stop();
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
  }
}

// A finish the crash lost leaves the row in progress under a runner that
// no longer beats: the next runner's reset frees it and the task runs again
// (and is finished then); nothing is lost, the task only runs twice.
TEST_F(FollowUpTest, AFinishLostInACrashRunsTheTaskAgain) {
  auto made = NewRunner(
      ctx_, registry_, std::make_shared<lostFinishes>(NewPostgresStorage(db_, clock_)), "crashed",
      [l = logger_] { return std::static_pointer_cast<vorerero::Logger>(l); }, clock_);
  ASSERT_TRUE(made);
  made->Runner->Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  ASSERT_TRUE(made->Runner->Schedule(ctx_, clock_->Now(), "once", std::make_shared<RecordTask>(5)));
  ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 1; }));
  EXPECT_EQ(Count("state = 1"), 1);
  made->Cancel();  // the crash: nothing is released
  made->Runner.reset();

  clock_->Advance(91s);
  Runner& next = NewTestRunner();
  next.Start();
  // Its first reset frees the row. The reset and the first poll start
  // together: a poll after the reset claims the row at once, one before it
  // leaves it to the poll after the idle wait.
  ASSERT_TRUE(Eventually([&] { return Count("state = 0") == 1 || log_.Runs().size() == 2; }));
  ASSERT_TRUE(clock_->WaitForTimers(2));
  clock_->Advance(15s);
  ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 2 && Count() == 0; }));
  EXPECT_EQ(log_.Runs()[1].N, 5);
  EXPECT_EQ(log_.Runs()[1].Runner, next.ID());
}

// The row goes back to waiting with its data as claimed, due a minute on,
// and its worker ends: no slot is held by a follow-up that can never be
// stored.
TEST_F(FollowUpTest, AFollowUpThatCannotBeStoredLetsTheTaskRunAgainLater) {
  ASSERT_FALSE(registry_->RegisterType("Bad follow-up", kBadFollowUpType, std::make_shared<BadFollowUpTask>()));
  struct Case {
    bool rejected;
    std::string failure;
  } cases[] = {{false, "failed to prepare task for rescheduling"}, {true, "failed to reschedule task"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    log_.runs.clear();
    Runner& runner = NewTestRunner();
    runner.Start();
    ASSERT_TRUE(clock_->WaitForTimers(2));
    const TimePoint t0 = clock_->Now();
    auto task = std::make_shared<BadFollowUpTask>();
    task->Rejected = c.rejected;
    ASSERT_TRUE(runner.Schedule(ctx_, t0, "bad", task));
    ASSERT_TRUE(Eventually([&] { return Logged(c.failure) == 1 && Count("state = 0 AND description = 'bad'") == 1; }));
    EXPECT_EQ(log_.Runs().size(), 1u);
    auto row = db_.QueryRow(ctx_, "SELECT timeout FROM tasks");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<TimePoint>(0).value(), t0 + 60s);
    clock_->Advance(60s);
    ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 2; }));
    runner.Stop();
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM tasks"));
  }
}

}  // namespace
}  // namespace vorerero::task::testing
