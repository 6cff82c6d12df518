// A runner whose process is killed while it holds a task loses the task to
// another runner once the reaper finds its heartbeat too old.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/task/task_test_fixture.h"

extern char** environ;

namespace vorerero::task::testing {
namespace {

constexpr const char* kChildURL = "VORERERO_TASK_CHILD_URL";
constexpr const char* kChildStart = "VORERERO_TASK_CHILD_START_US";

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
  auto made = NewPostgresRunner(
      Context::Background(), TestRegistry(), db, "child", [] { return std::shared_ptr<vorerero::Logger>(); }, clock);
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
    QueueTest::TearDown();
  }
  pid_t child_ = -1;
};

TEST_F(ReclaimTest, AKilledRunnersTaskIsReclaimedAfterTheReapersInterval) {
  const TimePoint t0 = clock_->Now();
  PgStorage store(db_, clock_);
  const Info hang{
      .TaskID = UUID::NewRandom(), .TypeID = kHangType, .Name = "Hang", .Description = "hold me", .Timeout = t0};
  ASSERT_TRUE(store.SaveTask(ctx_, hang, R"({"N":1})", false, false, nullptr));

  const std::string urlEnv = std::string(kChildURL) + "=" + url_;
  const std::string startEnv =
      std::string(kChildStart) + "=" +
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count());
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(urlEnv.c_str()));
  env.push_back(const_cast<char*>(startEnv.c_str()));
  env.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=ReclaimChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&child_, "/proc/self/exe", &quiet, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);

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

}  // namespace
}  // namespace vorerero::task::testing
