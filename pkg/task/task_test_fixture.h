// The fixture of the queue's database tests: each test gets its own
// migrated database (copied from a template the binary migrates once), a
// clock that moves only when told to, and task types that record their runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/error_matchers.h"
#include "pkg/pdb/testing/recording.h"
#include "pkg/pdb/testing/scoped_database.h"
#include "pkg/reqtrace/reqtrace.h"
#include "pkg/task/postgres_runner.h"
#include "pkg/task/testing/fake_clock.h"

namespace vorerero::task::testing {

using namespace std::chrono_literals;

// Every run of the test task types, in order.
struct RunLog {
  struct Run {
    int N;
    int Attempt;
    UUID Runner;
    std::string RequestID;
    long Thread = 0;  // the kernel's id of the thread that ran it
  };
  std::mutex mu;  // guards runs
  std::vector<Run> runs;

  void Add(Run r) {
    std::lock_guard lock(mu);
    runs.push_back(std::move(r));
  }
  std::vector<Run> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
};

// The log the test task types write to; set by the fixture.
inline RunLog* runLog = nullptr;

// Runs once and is finished.
struct RecordTask final : Task {
  RecordTask() = default;
  explicit RecordTask(int n) : N(n) {}
  int N = 0;
  RunResult Run(const Context& ctx, Runner& runner) override;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RecordTask, N)

// Fails until its third run; the follow-up of attempt a is due 10 s × (a + 1)
// after the run (the runner's clock).
struct RetryTask final : Task {
  RetryTask() = default;
  explicit RetryTask(int n) : N(n) {}
  int N = 0;
  int Attempt = 0;
  RunResult Run(const Context& ctx, Runner& runner) override;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RetryTask, N, Attempt)

// At most one live row.
struct SingletonTask final : Task {
  RunResult Run(const Context&, Runner&) override { return {}; }
};
inline void to_json(nlohmann::json&, const SingletonTask&) {}
inline void from_json(const nlohmann::json&, SingletonTask&) {}

// Runs until its context ends: a task held by a runner that dies.
struct HangTask final : Task {
  int N = 0;
  RunResult Run(const Context& ctx, Runner& runner) override;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(HangTask, N)

// Schedules a ChainTask of N - 1 on the runner while it runs, down to 0.
struct ChainTask final : Task {
  ChainTask() = default;
  explicit ChainTask(int n) : N(n) {}
  int N = 0;
  RunResult Run(const Context& ctx, Runner& runner) override;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ChainTask, N)

inline FakeClock* retryClock = nullptr;

inline RunResult RecordTask::Run(const Context& ctx, Runner& runner) {
  const std::string* id = ctx.Value(reqtrace::RequestIDKey);
  if (runLog) runLog->Add({N, 0, runner.ID(), id ? *id : "", ::syscall(SYS_gettid)});
  return {};
}

inline RunResult RetryTask::Run(const Context&, Runner& runner) {
  if (runLog) runLog->Add({N, Attempt, runner.ID(), ""});
  if (Attempt >= 2) return {};
  auto next = std::make_shared<RetryTask>(*this);
  ++next->Attempt;
  return RunResult{.Task = next,
                   .Description = "retry " + std::to_string(next->Attempt),
                   .At = retryClock->Now() + 10s * (Attempt + 1),
                   .Err = errors::New("not yet")};
}

inline RunResult ChainTask::Run(const Context& ctx, Runner& runner) {
  if (runLog) runLog->Add({N, 0, runner.ID(), "", ::syscall(SYS_gettid)});
  if (N > 0) {
    auto next = runner.Schedule(ctx, retryClock->Now(), "chain", std::make_shared<ChainTask>(N - 1));
    if (!next) return {.Err = next.error()};
  }
  return {};
}

inline RunResult HangTask::Run(const Context& ctx, Runner& runner) {
  if (runLog) runLog->Add({N, 0, runner.ID(), ""});
  ctx.Wait();
  return {};
}

inline const UUID kRecordType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0001");
inline const UUID kRetryType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0002");
inline const UUID kSingletonType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0003");
inline const UUID kHangType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0004");
inline const UUID kChainType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0007");

inline std::shared_ptr<TypeRegistry> TestRegistry() {
  auto r = NewTypeRegistry();
  EXPECT_OK(r->RegisterType("Record", kRecordType, std::make_shared<RecordTask>()));
  EXPECT_OK(r->RegisterType("Retry", kRetryType, std::make_shared<RetryTask>()));
  EXPECT_OK(r->RegisterUniqueType("Singleton", kSingletonType, std::make_shared<SingletonTask>()));
  EXPECT_OK(r->RegisterType("Hang", kHangType, std::make_shared<HangTask>()));
  EXPECT_OK(r->RegisterType("Chain", kChainType, std::make_shared<ChainTask>()));
  return r;
}

// The clock's start: now, to the microsecond the database keeps.
inline TimePoint WholeMicros(TimePoint t) { return std::chrono::floor<std::chrono::microseconds>(t); }

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCOPED_DATABASE_REQUIRE(database_);
    url_ = database_.URL();
    db_ = pdb::DB(database_.NewPool(16), pdb::Flavor::kPostgres, pdb::Pool());
    runLog = &log_;
    retryClock = clock_.get();
  }

  void TearDown() override {
    runners_.clear();
    runLog = nullptr;
    retryClock = nullptr;
    db_.Close();
  }

  // A runner on the test database with the fixture's clock (or another).
  Runner& NewTestRunner(const std::shared_ptr<Clock>& clock = nullptr, RunnerTimes times = {}) {
    auto made = NewPostgresRunner(
        ctx_, registry_, db_, "host-" + std::to_string(runners_.size()),
        [l = logger_] { return std::static_pointer_cast<vorerero::Logger>(l); }, clock ? clock : clock_, times);
    EXPECT_OK(made);
    runners_.push_back(made->Runner);
    return *runners_.back();
  }

  int64_t Count(const std::string& where = "true") {
    auto r = db_.QueryRow(ctx_, "SELECT count(*) FROM tasks WHERE " + where);
    return r ? r->Get<int64_t>(0).value_or(-1) : -1;
  }

  // Waits (real time, bounded) for a condition that other threads bring about.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  Context ctx_ = Context::Background();
  pdb::testing::ScopedDatabase database_{"t_task_"};
  std::string url_;
  pdb::DB db_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(WholeMicros(std::chrono::system_clock::now()));
  std::shared_ptr<TypeRegistry> registry_ = TestRegistry();
  std::shared_ptr<pdb::testing::RecordingLogger> logger_ = std::make_shared<pdb::testing::RecordingLogger>();
  RunLog log_;
  std::vector<std::shared_ptr<Runner>> runners_;
};

}  // namespace vorerero::task::testing
