// The failure paths that log (clean-ups of half-done changes) never write
// the secrets they were given to any log output.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/bridge/bridge_test_fixture.h"
#include "cmd/logger/init_logging.h"
#include "cmd/logger/output.h"
#include "pkg/conf/errors.h"

namespace vorerero::bridge::testing {
namespace {

namespace fs = std::filesystem;

using ::testing::Invoke;

// Checks that failed bridge changes log their clean-up errors while keeping the secret key and the
// master key out of the logs. The fixture points console, file and web socket logging at places it
// can read back, and readAll fetches the two files as whole texts. The test then drives three
// changes into failure through mocks and searches each output. The clean-up messages must be
// present as well as the secrets absent, since an output that received nothing would otherwise
// pass.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogSecretsTest : public BridgeTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("bridge_log_secrets_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    consoleFD_ = ::open((dir_ / "console.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The callback captures this, so TearDown has to unset it before the fixture is destroyed.
    logger::WebSocketLogOutput().SetBroadCastFunc([this](std::string_view l) { websocket_.append(l); });
    logger::InitLogging(
        ctx_,
        [this](const Context&) -> Result<logger::OutputSettings> {
          return logger::OutputSettings{.Console = true, .File = true, .Path = (dir_ / "server.log").string()};
        },
        logger::InitOptions{.ConsoleFD = consoleFD_});
  }
  void TearDown() override {
    // Later tests log to a console of their own.
    logger::InitLogging(ctx_,
                        [](const Context&) -> Result<logger::OutputSettings> { return logger::OutputSettings{}; });
    // Runs after logging has been set up anew and before the descriptor is closed, so the old
    // console descriptor is given up first and no later log line reaches the destroyed websocket_.
    logger::WebSocketLogOutput().SetBroadCastFunc(nullptr);
    ::close(consoleFD_);
    fs::remove_all(dir_);
  }
  // What every output got, one text per output.
  std::vector<std::string> outputs() {
    return {readAll(dir_ / "console.out"), readAll(dir_ / "server.log"), websocket_};
  }

  fs::path dir_;
  int consoleFD_ = -1;
  std::string websocket_;
};

TEST_F(LogSecretsTest, FailedChangesLogTheirCleanUpsWithoutSecrets) {
  const std::string accessKey = "AKIA-LOGTEST", secretKey = "sk-never-logged", masterKey = "mk-never-logged";

  // A backend that cannot be reached, whose clean-up fails at every step.
  conf::Backend b;
  b.Name = "b1";
  b.Endpoint = "https://s3.example.test";
  b.Protocol = "s3";
  b.SecretsStorageID = "default";
  const UUID id = UUID::NewRandom();
  // Storing succeeds and hands back an id, so the failure comes only afterwards, when there is a
  // stored backend to clean up.
  EXPECT_CALL(*storage_, AddBackend(_, _)).WillOnce(Invoke([id](const Context&, conf::Backend& stored) {
    stored.ID = id;
    return Error();
  }));
  ON_CALL(*routing_->client, ListBuckets(_))
      .WillByDefault(Invoke([](const Context&) -> Result<std::vector<cmd::BucketInfo>> {
        return Unexpected(errors::New("connection refused"));
      }));
  // Both ways of taking the backend back fail with the same text, so "db down" in an output proves
  // that a failed clean-up was logged.
  ON_CALL(*storage_, RetireBackend(_, _)).WillByDefault(Return(errors::New("db down")));
  ON_CALL(*storage_, RemoveBackend(_, _)).WillByDefault(Return(errors::New("db down")));
  // An Error is true when it holds a failure, so this expects AddBackend to fail.
  EXPECT_TRUE(bridge_->AddBackend(ctx_, b, accessKey, secretKey, "", false));

  // A key provider whose name is taken, and a rotation whose commit fails,
  // each with a key whose removal fails.
  kms_->deleteErr = errors::New("key store unavailable");
  EXPECT_CALL(*storage_, AddKMSProvider(_, _, _))
      .WillOnce(Return(errors::Errorf("KMS provider \"k1\": {}", conf::ErrKMSProviderNameInUse)));
  EXPECT_TRUE(bridge_->AddKMSProvider(ctx_, "k1", "", masterKey, {}, {}));
  conf::KMSProvider own;
  own.ID = UUID::NewRandom();
  own.Name = "k1";
  own.ProviderType = std::string(conf::kKMSProviderTypeVorerero);
  EXPECT_CALL(*storage_, RotateKMSKey(_, "k1", _, _))
      .WillOnce(Invoke([own](const Context&, const std::string&, const conf::ProcessKeyFunc& process,
                             const conf::RotateKeyFunc&) -> Result<conf::EncryptionKey> {
        // Runs the bridge's own key processing to its end before reporting the failed commit, so
        // the rotation fails with its key work already done.
        VORERERO_RETURN_IF_ERROR(process(own, "old"));
        return Unexpected(errors::New("commit failed"));
      }));
  // A Result is false when it holds an error, the reverse of the Error checks above.
  EXPECT_FALSE(bridge_->RotateKMSKey(ctx_, "k1", masterKey));

  for (const std::string& out : outputs()) {
    EXPECT_NE(out.find("db down"), std::string::npos) << out;
    EXPECT_NE(out.find("key store unavailable"), std::string::npos) << out;
    for (const std::string& secret : {secretKey, masterKey}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vorerero::bridge::testing
