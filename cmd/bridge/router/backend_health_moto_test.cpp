// The health check watching a real S3 peer (moto_server on loopback) go
// away and come back.
#include <gtest/gtest.h>

#include <condition_variable>

#include "cmd/bridge/router/backend_health.h"
#include "cmd/bridge/router/testing/routing_fixture.h"
#include "s3client/testing/fixture_server.h"
#include "s3client/testing/loopback.h"
#include "s3client/testing/moto_suite.h"

namespace vorerero::bridge::router {
namespace {

// Records what the health check tells the web console; may hold a send
// until the sender's Context ends.
class recordingHub : public ws::Hub {
 public:
  // Lets the health check see a web console that is always there to be told, so a missing event in
  // a test can't be blamed on the hub being off.
  bool IsWebSocketRunning() const override { return true; }
  void WebSocketBroadcast(const ws::wsMessage& m) override { record(m); }
  // The send that takes a Context. With hold set it counts the sender, wakes the test and then
  // blocks until ctx ends, and the message is not recorded; otherwise it records the message and
  // succeeds at once.
  Error WebSocketBroadcast(const Context& ctx, const ws::wsMessage& m) override {
    if (hold) {
      {
        // The inner scope gives mu back before the wait on ctx. Kept longer, it would block
        // waitFor, which needs mu to read held.
        std::lock_guard lock(mu);
        ++held;
      }
      cv.notify_all();
      ctx.Wait();
      return ctx.Err();
    }
    record(m);
    return {};
  }
  void record(const ws::wsMessage& m) {
    EXPECT_EQ(m.Type, "BACKEND_STATUS_CHANGED");
    EXPECT_FALSE(m.AdminOnly);
    {
      std::lock_guard lock(mu);
      sent.push_back(m.Content);
    }
    cv.notify_all();
  }
  // Waits up to 20 s for pred over the sent contents.
  bool waitFor(const std::function<bool()>& pred) {
    // pred runs with mu held, so it may read sent and held directly but must not call anything
    // that locks mu, such as record.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }

  // Looked at once when a send begins: clearing it later does not release a send that already
  // waits, which only the end of its Context does.
  bool hold = false;
  std::mutex mu;  // guards sent and held
  std::condition_variable cv;
  std::vector<std::string> sent;
  int held = 0;
};

// Compared with the sent content as whole text, so the order of the keys and the absence of spaces
// count.
const std::string kDown = R"({"available":false,"backend":"moto"})";
const std::string kUp = R"({"available":true,"backend":"moto"})";

// Polls pred for up to 400 x 50 ms = 20 s. It serves conditions that no notify announces, such as
// a poller leaving Polled.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class HealthCheckTest : public s3client::testing::MotoSuite, protected testing::routingEnv {
 protected:
  void SetUp() override {
    MotoSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The hub and the short interval go into env_ before clients_ is built from it; a test that
    // wants another interval builds clients_ and health_ again.
    env_.hub = &hub_;
    env_.healthCheckInterval = std::chrono::milliseconds(100);
    setup_ = testing::simpleBackend("moto", "http://" + server_->Endpoint(), "awsV4", "us-east-1", "moto");
    ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, setup_.backend.ID, {"testing", "testing"}));
    bridge_->putBackend(setup_.backend);
    clients_ = std::make_unique<backendClients>(env_);
    health_ = std::make_unique<healthChecker>(*clients_);
  }
  void TearDown() override {
    // The checker goes first: its destructor joins the pollers, which use clients_ through a
    // reference.
    health_.reset();
    clients_.reset();
  }

  recordingHub hub_;
  testing::simpleSetup setup_;
  std::unique_ptr<backendClients> clients_;
  std::unique_ptr<healthChecker> health_;
};

TEST_F(HealthCheckTest, SeesTheBackendGoDownAndComeBack) {
  server_->Stop();
  health_->runBackendHealthCheck(ctx_, setup_.backend);
  health_->runBackendHealthCheck(ctx_, setup_.backend);  // one poller per name
  EXPECT_TRUE(health_->Polled("moto"));
  ASSERT_TRUE(hub_.waitFor([&] { return !hub_.sent.empty(); }));
  // At an interval of 100 ms this leaves time for about three more polls, so a repeated "down"
  // event would show up in the exact comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // more failed polls, no more events
  ASSERT_EQ(server_->Restart(), "");
  ASSERT_TRUE(hub_.waitFor([&] { return hub_.sent.size() >= 2; }));
  EXPECT_EQ(hub_.sent, (std::vector<std::string>{kDown, kUp}));
  EXPECT_TRUE(eventually([&] { return !health_->Polled("moto"); }));
}

TEST_F(HealthCheckTest, ABackendThatAnswersAtOnceTellsNobody) {
  health_->runBackendHealthCheck(ctx_, setup_.backend);
  ASSERT_TRUE(eventually([&] { return !health_->Polled("moto"); }));
  EXPECT_TRUE(hub_.sent.empty());
  health_->runBackendHealthCheck(ctx_, setup_.backend);
  EXPECT_TRUE(health_->Polled("moto")) << "a later failure starts a new poller";
}

TEST_F(HealthCheckTest, PollsTheBackendAsItIsConfiguredNow) {
  server_->Stop();
  health_->runBackendHealthCheck(ctx_, setup_.backend);
  ASSERT_TRUE(hub_.waitFor([&] { return !hub_.sent.empty(); }));
  // A second server at another address. The first one stays stopped, so only a poller that looks
  // up the current configuration can get an answer.
  s3client::testing::MotoServer moved;
  ASSERT_EQ(moved.Start(), "");
  conf::Backend now = setup_.backend;
  now.Endpoint = "http://" + moved.Endpoint();
  bridge_->putBackend(now);
  EXPECT_TRUE(hub_.waitFor([&] { return hub_.sent.size() >= 2; })) << "the poller still asks the old address";
  EXPECT_TRUE(eventually([&] { return !health_->Polled("moto"); }));
  ASSERT_EQ(server_->Restart(), "");
}

TEST_F(HealthCheckTest, ADeletedBackendEndsItsPollerAndFreesItsName) {
  bridge_->removeBackend("moto");
  health_->runBackendHealthCheck(ctx_, setup_.backend);
  ASSERT_TRUE(eventually([&] { return !health_->Polled("moto"); }));
  EXPECT_TRUE(hub_.sent.empty());
  bridge_->putBackend(setup_.backend);
  health_->runBackendHealthCheck(ctx_, setup_.backend);
  EXPECT_TRUE(health_->Polled("moto")) << "a later backend of the same name is watched";
}

TEST_F(HealthCheckTest, ShutdownEndsPollersWaitingOnTheHubOrBetweenPolls) {
  // The port is a free one with no server behind it, so polls fail without a moto server being
  // stopped. Both backends share it under different names and so get a poller each.
  auto down = testing::simpleBackend(
      "down", "http://127.0.0.1:" + std::to_string(s3client::testing::FreeLoopbackPort()), "awsV4", "r", "down");
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, down.backend.ID, {"k", "s"}));
  bridge_->putBackend(down.backend);
  auto other = testing::simpleBackend("other", down.backend.Endpoint, "awsV4", "r", "other");
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, other.backend.ID, {"k", "s"}));
  bridge_->putBackend(other.backend);

  // With an hour between polls, a poller that has sent its event stays asleep for the rest of the
  // test unless Shutdown wakes it.
  env_.healthCheckInterval = std::chrono::hours(1);
  clients_ = std::make_unique<backendClients>(env_);
  health_ = std::make_unique<healthChecker>(*clients_);
  hub_.hold = true;
  health_->runBackendHealthCheck(ctx_, down.backend);
  ASSERT_TRUE(hub_.waitFor([&] { return hub_.held == 1; })) << "the first poller waits on the hub";
  // The first poller stays blocked inside its send; only the second one, started next, finds hold
  // cleared and gets its event recorded.
  hub_.hold = false;
  health_->runBackendHealthCheck(ctx_, other.backend);
  ASSERT_TRUE(hub_.waitFor([&] { return hub_.sent.size() == 1; })) << "the second one sleeps between polls";

  const auto start = std::chrono::steady_clock::now();
  health_->Shutdown();
  // Five seconds against a wait of one hour: passing means that Shutdown interrupted both waits
  // and did not sit them out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(health_->Polled("down"));
  EXPECT_FALSE(health_->Polled("other"));
  health_->runBackendHealthCheck(ctx_, down.backend);
  EXPECT_FALSE(health_->Polled("down")) << "nothing starts after shutdown";
}

TEST_F(HealthCheckTest, AProviderThatRefusesEveryRequestIsReachable) {
  // Answers every request with 403. A refusal still proves that the backend can be reached, so the
  // poller must end without an event.
  s3client::testing::FixtureServer denier([](const s3client::testing::FixtureRequest&) {
    return s3client::testing::FixtureReply{
        .Status = 403,
        .Headers = {{"Content-Type", "application/xml"}},
        .Body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"};
  });
  auto s = testing::simpleBackend("denier", "http://" + denier.Endpoint(), "awsV4", "r", "denier");
  ASSERT_FALSE(secrets_->WriteBackendCreds(ctx_, s.backend.ID, {"k", "s"}));
  bridge_->putBackend(s.backend);
  health_->runBackendHealthCheck(ctx_, s.backend);
  EXPECT_TRUE(eventually([&] { return !health_->Polled("denier"); }));
  EXPECT_TRUE(hub_.sent.empty());
}

}  // namespace
}  // namespace vorerero::bridge::router
