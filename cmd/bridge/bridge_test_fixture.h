// The facade over a gmock store with small fakes of the subsystems it
// calls.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "cmd/bridge/bridge_config.h"
#include "cmd/bridge/router/testing/mock_backend_router.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/logger/logger.h"
#include "cmd/testing/mock_object_layer.h"
#include "pkg/conf/testing/mock_storage.h"
#include "pkg/task/testing/fake_clock.h"
#include "pkg/task/testing/recording_storage.h"

namespace vorerero::bridge::testing {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Replaces two of the mock's methods with recording versions and leaves the rest as quiet mocks.
// The overrides bypass gmock, so tests read made and deleted instead of setting expectations on
// these two.
class fakeRouter : public NiceMock<router::testing::MockBackendRouter> {
 public:
  // An empty Error means success; tests set these to make the matching call fail.
  Error makeErr, deleteErr;
  std::function<void()> onMake;  // runs while a bucket is being made
  std::vector<std::string> made, deleted;
  Error MakeBucket(const Context&, const conf::VirtualBucket& b) override {
    // Recorded before the hook and the error, so made also holds attempts that failed.
    made.push_back(b.Name);
    if (onMake) onMake();
    return makeErr;
  }
  // Like a real backend call, a deletion fails once its context is done.
  Error DeleteBucket(const Context& ctx, const conf::VirtualBucket& b) override {
    // Returns before recording, so a name in deleted proves that the caller's context was still
    // live. A deletion that fails through deleteErr is recorded all the same.
    if (ctx.Done()) return errors::New("context canceled");
    deleted.push_back(b.Name);
    return deleteErr;
  }
};

// Hands out the same router for any region name or ID, so a test finds all backend calls in one
// place whichever way the bridge looked the region up.
class fakeRouting : public router::Routing {
 public:
  std::shared_ptr<fakeRouter> router = std::make_shared<fakeRouter>();
  Error routerErr;
  std::shared_ptr<NiceMock<cmd::testing::MockObjectLayer>> client =
      std::make_shared<NiceMock<cmd::testing::MockObjectLayer>>();
  Error clientErr;
  Result<std::shared_ptr<router::BackendRouter>> NewBackendRouterFromRegionName(const Context&,
                                                                                const std::string&) override {
    // Read on each call, so a test can change routerErr between operations without rebuilding the
    // bridge.
    if (routerErr) return Unexpected(routerErr);
    // Shares ownership with the fixture, so the router stays valid for the bridge and for the
    // test's later checks.
    return std::shared_ptr<router::BackendRouter>(router);
  }
  Result<std::shared_ptr<router::BackendRouter>> NewBackendRouterFromRegionID(const Context&,
                                                                              const std::string&) override {
    if (routerErr) return Unexpected(routerErr);
    return std::shared_ptr<router::BackendRouter>(router);
  }
  Result<std::shared_ptr<cmd::ObjectLayer>> newBackendClient(const Context&, const conf::Backend&,
                                                             const std::string&) override {
    if (clientErr) return Unexpected(clientErr);
    return std::shared_ptr<cmd::ObjectLayer>(client);
  }
  void runBackendHealthCheck(const Context&, const conf::Backend&) override {}
  Result<std::shared_ptr<router::BackendRouter>> NewWriteBackCacheBackendRouter(const Context&) override {
    // Both cache routers are refused, so code that asks for one takes its error path.
    return Unexpected(errors::New("no cache router"));
  }
  Result<std::shared_ptr<router::BackendRouter>> NewReadCacheBackendRouter(const Context&) override {
    return Unexpected(errors::New("no cache router"));
  }
  Result<std::shared_ptr<router::BackendRouter>> routerForSegment(const Context&,
                                                                  const objectregistry::SegmentInstance&) override {
    // Ignores routerErr, unlike the two region lookups.
    return std::shared_ptr<router::BackendRouter>(router);
  }
  void Shutdown() override {}
};

class fakeHub : public ws::Hub {
 public:
  bool running = true;
  std::vector<std::string> sent;
  bool IsWebSocketRunning() const override { return running; }
  // Keeps the message type alone; a test cannot check the payload through sent.
  void WebSocketBroadcast(const ws::wsMessage& m) override { sent.push_back(m.Type); }
};

// The operations the facade never calls of a key source.
class keySourceStub : public kms::KMS {
 public:
  // Generating and unsealing fail, so an unexpected use surfaces as an error, while RotatedKeys
  // succeeds with an empty list. Rotate is left to the derived classes.
  Result<kms::GeneratedKey> GenerateKey(const Context&, const std::string&, const kms::KeyContext&) override {
    return Unexpected(errors::New("not used"));
  }
  Result<std::vector<kms::Key>> RotatedKeys(const Context&) override { return std::vector<kms::Key>{}; }
  Result<kms::DataKey> UnsealKey(const Context&, const std::string&, const std::string&,
                                 const kms::KeyContext&) override {
    return Unexpected(errors::New("not used"));
  }
};

// An own key manager that counts its uploads.
class countingKMS : public keySourceStub, public kms::KeyStorer {
 public:
  std::vector<std::string> stored, deletedKeys;
  Error rotateErr, deleteErr;
  Error Rotate(const Context&, const std::string&) override { return rotateErr; }
  Result<std::string> StoreKey(const Context&, const std::string&) override {
    // IDs count up from the number already stored: "key1", then "key2". The key passed in is not
    // kept, so tests can check how many uploads happened but not their content.
    stored.push_back("key" + std::to_string(stored.size() + 1));
    return stored.back();
  }
  // Like a real key manager, a deletion fails once its context is done.
  Error DeleteKey(const Context& ctx, const std::string& id) override {
    // A cancelled call leaves no trace in deletedKeys, so a test can tell whether a clean-up ran
    // on a live context.
    if (ctx.Done()) return errors::New("context canceled");
    deletedKeys.push_back(id);
    return deleteErr;
  }
};

// A Vault key source that counts the ones alive.
class vaultLikeKMS : public keySourceStub {
 public:
  // The counter is shared, not borrowed, so the destructor can still decrement it whichever of
  // source and test lets go first.
  explicit vaultLikeKMS(std::shared_ptr<int> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~vaultLikeKMS() override { --*alive_; }
  Error Rotate(const Context&, const std::string&) override { return {}; }

 private:
  std::shared_ptr<int> alive_;
};

class fakeSync : public synceng::Engine {
 public:
  // Borrowed from the fixture, which points it at its own list; while it is null, removals are not
  // recorded.
  std::vector<std::string>* order = nullptr;
  Error err;
  Result<synceng::Job> Job(const Context&, const std::string&) override { return Unexpected(synceng::ErrNoJobExists); }
  Result<std::vector<synceng::Job>> ListJobs(const Context&) override { return std::vector<synceng::Job>{}; }
  Result<synceng::Job> CreateJob(const Context&, const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    return Unexpected(errors::New("not in these tests"));
  }
  Error RemoveJob(const Context&, const std::string& b) override {
    // Recorded before err is returned, so failed removals show up in the order too.
    if (order) order->push_back("RemoveJob " + b);
    return err;
  }
  void StartWorkers(const Context&) override {}
};

class fakeCredentials : public admin::CredentialLookup {
 public:
  std::vector<auth::Credentials> admin;
  Result<std::vector<auth::Credentials>> getCredentialsByUserName(const std::string& user) override {
    // "admin" is the one user known here. Its list starts empty, which is a successful lookup
    // without credentials, whereas any other name is an error.
    if (user != "admin") return Unexpected(errors::New("no such user"));
    return admin;
  }
  Result<admin::VorereroCredential> getVorereroCredentialByAccessKey(const std::string& ak) override {
    return Unexpected(errors::Errorf("Unable to load access key info \"{}\"", ak));
  }
};

// A runner over the process's task types that keeps what is scheduled on
// it and runs nothing.
inline std::shared_ptr<task::Runner> recordingRunner(std::shared_ptr<task::testing::RecordingStorage> store) {
  auto types = task::NewTypeRegistry();
  // Returns an Error, so EXPECT_FALSE demands a successful registration. ASSERT macros are not
  // possible in a function that returns a value.
  EXPECT_FALSE(tasks::RegisterTaskTypes(*types));
  auto made = task::NewRunner(
      Context::Background(), types, std::move(store), "test", [] { return logger::Default(); },
      std::make_shared<task::testing::FakeClock>(std::chrono::system_clock::now()));
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(made) << made.error().Message();
  // Gives a null runner after a failure, which the line above has already reported.
  return made ? made->Runner : nullptr;
}

// GoogleTest builds a new fixture for each test, so recorded calls and settings do not carry over
// between tests. Loops inside one test share it and have to reset what they use.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    secrets_["default"] = secrets::NewMemoryStorage();
    Services s;
    // The lambdas capture the fixture and read its members when called, so a test can add a
    // secrets storage or change a fake after the bridge has been built. Only the ID "default"
    // exists at the start.
    s.secretsStorage = [this](const std::string& id) -> Result<std::shared_ptr<secrets::SecretsStorage>> {
      auto it = secrets_.find(id);
      if (it == secrets_.end()) return Unexpected(errors::Errorf("secrets storage with id \"{}\" not found", id));
      return it->second;
    };
    s.routing = routing_;
    s.hub = &hub_;
    s.syncEngine = [this] { return &sync_; };
    s.onBucketDeleted = [this](const std::string& b) { order_.push_back("OnBucketDeleted " + b); };
    s.newVorereroKMS = [this](const conf::KMSProvider&, const std::shared_ptr<conf::Storage>&,
                              const std::shared_ptr<secrets::SecretsStorage>&) { return kms_; };
    s.newVaultKMS = [this](const conf::VaultKMS&, std::chrono::nanoseconds,
                           const std::vector<std::string>&) -> Result<std::shared_ptr<kms::KMS>> {
      // Each call creates a separate source, so vaultSourcesAlive_ shows whether the bridge
      // released the ones it replaced.
      return std::shared_ptr<kms::KMS>(std::make_shared<vaultLikeKMS>(vaultSourcesAlive_));
    };
    // Keeps the last value per label; earlier values are overwritten.
    s.setVaultInUse = [this](const std::string& label, double v) { gauge_[label] = v; };
    s.credentials = &credentials_;
    sync_.order = &order_;
    // Comes last because the services must be complete before they are passed to the bridge.
    bridge_ = std::make_unique<bridgeConfig>(FileConfig{}, pdb::DB{}, storage_, runner_, s);
  }

  Context ctx_ = Context::Background();
  std::map<std::string, std::shared_ptr<secrets::SecretsStorage>> secrets_;
  // NiceMock keeps store calls without expectations quiet, so a test states only the calls it
  // cares about.
  std::shared_ptr<NiceMock<conf::testing::MockStorage>> storage_ =
      std::make_shared<NiceMock<conf::testing::MockStorage>>();
  std::shared_ptr<task::testing::RecordingStorage> tasks_ = std::make_shared<task::testing::RecordingStorage>();
  // Must stay below tasks_: members are initialised in declaration order, and the runner needs the
  // finished store.
  std::shared_ptr<task::Runner> runner_ = recordingRunner(tasks_);
  std::shared_ptr<fakeRouting> routing_ = std::make_shared<fakeRouting>();
  fakeHub hub_;
  fakeSync sync_;
  std::vector<std::string> order_;
  std::shared_ptr<countingKMS> kms_ = std::make_shared<countingKMS>();
  std::shared_ptr<int> vaultSourcesAlive_ = std::make_shared<int>(0);
  std::map<std::string, double> gauge_;
  fakeCredentials credentials_;
  // Declared last and so destroyed first, while the hub, sync engine and credentials it was given
  // by plain pointer still exist.
  std::unique_ptr<bridgeConfig> bridge_;
};

}  // namespace vorerero::bridge::testing
