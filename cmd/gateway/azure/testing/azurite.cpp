/*
 * Runs an Azurite child process for tests and builds the addresses by which clients reach it.
 * Start picks the port and must come before Endpoint or ConnectionString, which put that port into
 * their result. Stop, Kill and the destructor end the child through the stored pid.
 */
#include "cmd/gateway/azure/testing/azurite.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "cmd/gateway/azure/azure_objects.h"
#include "s3client/testing/loopback.h"

namespace vorerero::cmd::azure::testing {

// A variable that is set but empty counts as not set.
bool AzuriteServer::Required() {
  const char* v = std::getenv("VORERERO_TEST_REQUIRE_AZURITE");
  return v != nullptr && *v != '\0';
}

// The account is part of the host name here, while ConnectionString puts it in the path.
std::string AzuriteServer::Endpoint() const {
  return "http://" + std::string(kAccount) + ".blob." + std::string(kStorageDomain) +
         ".localhost:" + std::to_string(port_);
}

std::string AzuriteServer::ConnectionString() const {
  return "DefaultEndpointsProtocol=http;AccountName=" + std::string(kAccount) +
         ";AccountKey=" + std::string(kEmulatorAccountKey) + ";BlobEndpoint=http://127.0.0.1:" + std::to_string(port_) +
         "/" + kAccount + ";";
}

std::string AzuriteServer::Start() {
  port_ = s3client::testing::FreeLoopbackPort();
  // The child inherits the account list.
  ::setenv("AZURITE_ACCOUNTS", (std::string(kAccount) + ":" + std::string(kEmulatorAccountKey)).c_str(), 1);
  // The account list has to be in the environment before this spawn, since a child gets its
  // environment when it starts.
  pid_ = s3client::testing::SpawnQuiet({"azurite-blob", "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port_),
                                        "--inMemoryPersistence", "--skipApiVersionCheck", "--disableTelemetry",
                                        "--silent"});
  if (pid_ < 0) return "azurite-blob is not on the PATH (scripts/setup.sh installs it)";
  return s3client::testing::WaitUntilAnswering(pid_, port_, "azurite-blob");
}

void AzuriteServer::Kill() {
  // The guard matters beyond repeated calls: kill with pid -1 would signal every process this user
  // may signal, and 0 the whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // The killed child is reaped so that no zombie stays behind; only then is the pid forgotten.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// A server that waits on open connections is not waited for long.
void AzuriteServer::Stop() { s3client::testing::StopChild(pid_, std::chrono::seconds(10)); }

AzuriteServer::~AzuriteServer() { Stop(); }

}  // namespace vorerero::cmd::azure::testing
