// A runner whose process is killed while it holds a task loses the task to
// another runner once the reaper finds its heartbeat too old.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/task/task_test_fixture.h"

extern char** environ;

namespace vorerero::task::testing {
namespace {

constexpr const char* kChildURL = "VORERERO_TASK_CHILD_URL";
constexpr const char* kChildStart = "VORERERO_TASK_CHILD_START_US";
constexpr const char* kChildGate = "VORERERO_TASK_CHILD_GATE";
constexpr const char* kChildLog = "VORERERO_TASK_CHILD_LOG";

// The file a GateTask's run waits for in this process ("" none).
std::string gatePath;

// Runs until the gate file exists (not ending with its context, as a long
// task past its deadline), then asks for a follow-up an hour on that names
// its runner.
struct GateTask final : Task {
  int N = 0;
  RunResult Run(const Context&, Runner& runner) override {
    while (!gatePath.empty() && !std::filesystem::exists(gatePath)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto next = std::make_shared<GateTask>();
    next->N = N + 1;
    return {.Task = next, .Description = "after " + runner.ID().String(), .At = runner.TaskClock()->Now() + 1h};
  }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(GateTask, N)
const UUID kGateType = *UUID::Parse("0f3c7d0e-53a4-4a4e-9c57-1b1a3f1d0009");

// Appends each message to a file, flushed at once.
class fileLogger final : public vorerero::Logger {
 public:
  explicit fileLogger(const std::string& path) : out_(path, std::ios::app) {}
  void Debug(std::string_view m, const std::vector<LogField>& f) override { write(m, f); }
  void Info(std::string_view m, const std::vector<LogField>& f) override { write(m, f); }
  void Error(std::string_view m, const std::vector<LogField>& f) override { write(m, f); }

 private:
  void write(std::string_view m, const std::vector<LogField>& fields) {
    std::lock_guard lock(mu_);
    out_ << m;
    for (const LogField& f : fields) {
      out_ << " " << f.Key << "=";
      if (const auto* text = std::get_if<std::string>(&f.Val)) out_ << *text;
    }
    out_ << std::endl;
  }
  std::mutex mu_;
  std::ofstream out_;
};

// The child's part: a runner with a clock stopped at the given start claims
// the hanging task and holds it until the process is killed.
TEST(ReclaimChild, HoldsATaskUntilKilled) {
  const char* url = std::getenv(kChildURL);
  const char* start = std::getenv(kChildStart);
  if (!url || !start) GTEST_SKIP() << "run by ReclaimTest";
  auto dsn = pdb::ParseDSN(url);
  ASSERT_TRUE(dsn);
  pdb::DB db(pdb::Pool(pdb::PoolConfig{.Params = dsn->ConnParams(), .MaxConns = 4}), pdb::Flavor::kPostgres,
             pdb::Pool());
  auto clock = std::make_shared<FakeClock>(TimePoint(std::chrono::microseconds(std::atoll(start))));
  auto registry = TestRegistry();
  ASSERT_FALSE(registry->RegisterType("Gate", kGateType, std::make_shared<GateTask>()));
  if (const char* gate = std::getenv(kChildGate)) gatePath = gate;
  std::shared_ptr<vorerero::Logger> log;
  if (const char* path = std::getenv(kChildLog)) log = std::make_shared<fileLogger>(path);
  auto made = NewPostgresRunner(
      Context::Background(), registry, db, "child", [log] { return log; }, clock);
  ASSERT_TRUE(made);
  made->Runner->Start();
  while (true) pause();
}

class ReclaimTest : public QueueTest {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    gatePath.clear();
    QueueTest::TearDown();
  }
  // Starts the child runner with its clock at t0 and extra environment.
  void SpawnChild(TimePoint t0, const std::vector<std::string>& extra) {
    const std::string urlEnv = std::string(kChildURL) + "=" + url_;
    const std::string startEnv =
        std::string(kChildStart) + "=" +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count());
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(urlEnv.c_str()));
    env.push_back(const_cast<char*>(startEnv.c_str()));
    for (const std::string& e : extra) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ReclaimChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&child_, "/proc/self/exe", &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
  }
  pid_t child_ = -1;
};

TEST_F(ReclaimTest, AKilledRunnersTaskIsReclaimedAfterTheReapersInterval) {
  const TimePoint t0 = clock_->Now();
  PgStorage store(db_, clock_);
  const Info hang{
      .TaskID = UUID::NewRandom(), .TypeID = kHangType, .Name = "Hang", .Description = "hold me", .Timeout = t0};
  ASSERT_TRUE(store.SaveTask(ctx_, hang, R"({"N":1})", false, false, nullptr, UUID()));

  ASSERT_NO_FATAL_FAILURE(SpawnChild(t0, {}));

  auto heldByChild = [&] { return Count("state = 1 AND runner_id != '00000000-0000-0000-0000-000000000000'") == 1; };
  ASSERT_TRUE(Eventually(heldByChild));
  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child_, nullptr, 0), child_);
  child_ = -1;

  // Ten seconds on, a runner starts; its first reset finds the dead one's
  // heartbeat young enough.
  clock_->Advance(10s);
  Runner& runner = NewTestRunner();
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  EXPECT_TRUE(heldByChild());
  clock_->Advance(80s);  // 90 s after the dead runner's last heartbeat: not older yet at any reset
  ASSERT_TRUE(clock_->WaitForTimers(2));
  EXPECT_TRUE(heldByChild());

  clock_->Advance(10s);  // the reaper's 90 s tick: the heartbeat is 100 s old
  ASSERT_TRUE(Eventually([&] {
    auto runners = db_.QueryRow(ctx_, "SELECT count(*) FROM runners");
    return Count("state = 0") == 1 && runners && runners->Get<int64_t>(0).value_or(-1) == 1;
  }));
  ASSERT_TRUE(clock_->WaitForTimers(2));
  clock_->Advance(5s);  // the poller's next poll claims it
  ASSERT_TRUE(Eventually([&] { return log_.Runs().size() == 1; }));
  EXPECT_EQ(log_.Runs()[0].Runner, runner.ID());
  EXPECT_EQ(Count("runner_id = '" + runner.ID().String() + "' AND id = '" + hang.TaskID.String() + "'"), 1);
}

// A runner paused past its reset, then resumed, neither overwrites the row
// of the runner that took the task over while that one runs it, nor the
// follow-up that one stored.
TEST_F(ReclaimTest, APausedRunnerResumedLateLeavesTheTakenOverRowAlone) {
  ASSERT_FALSE(registry_->RegisterType("Gate", kGateType, std::make_shared<GateTask>()));
  const TimePoint t0 = clock_->Now();
  PgStorage store(db_, clock_);
  const Info gate{
      .TaskID = UUID::NewRandom(), .TypeID = kGateType, .Name = "Gate", .Description = "gate", .Timeout = t0};
  ASSERT_TRUE(store.SaveTask(ctx_, gate, R"({"N":0})", false, false, nullptr, UUID()));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("reclaim_" + UUID::NewRandom().String());
  std::filesystem::create_directories(dir);
  const std::string childGate = (dir / "child").string(), childLog = (dir / "log").string();
  gatePath = (dir / "parent").string();
  ASSERT_NO_FATAL_FAILURE(
      SpawnChild(t0, {std::string(kChildGate) + "=" + childGate, std::string(kChildLog) + "=" + childLog}));
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  ASSERT_TRUE(Eventually([&] { return Count("state = 1 AND runner_id != '" + nil + "'") == 1; }));
  ASSERT_EQ(::kill(child_, SIGSTOP), 0);

  // The reaper declares the silent child dead; this runner takes the task.
  clock_->Advance(10s);
  Runner& runner = NewTestRunner();
  runner.Start();
  ASSERT_TRUE(clock_->WaitForTimers(2));
  clock_->Advance(80s);
  ASSERT_TRUE(clock_->WaitForTimers(2));
  clock_->Advance(10s);  // the reaper's tick: the child's heartbeat is 100 s old
  ASSERT_TRUE(Eventually([&] { return Count("state = 0") == 1; }));
  ASSERT_TRUE(clock_->WaitForTimers(2));
  clock_->Advance(15s);  // the next poll claims it
  ASSERT_TRUE(Eventually([&] { return Count("state = 1 AND runner_id = '" + runner.ID().String() + "'") == 1; }));

  // The child resumes and its run ends: its follow-up is refused.
  ASSERT_EQ(::kill(child_, SIGCONT), 0);
  std::ofstream(childGate).put('x');
  auto childLogged = [&](const std::string& what) {
    std::ifstream in(childLog);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return childLogged("failed to reschedule task"); }));
  EXPECT_TRUE(childLogged("not in 'In Progress' state"));
  EXPECT_EQ(Count("state = 1 AND runner_id = '" + runner.ID().String() + "' AND description = 'gate'"), 1);

  // The successor's follow-up is stored, and stays so.
  std::ofstream(gatePath).put('x');
  const std::string successor = "state = 0 AND description = 'after " + runner.ID().String() + "'";
  ASSERT_TRUE(Eventually([&] { return Count(successor) == 1; }));
  auto row = db_.QueryRow(ctx_, "SELECT timeout, data FROM tasks WHERE id = $1", gate.TaskID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<TimePoint>(0).value(), clock_->Now() + 1h);
  EXPECT_EQ(Count(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorerero::task::testing
