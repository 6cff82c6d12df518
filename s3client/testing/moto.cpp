#include "s3client/testing/moto.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "s3client/testing/loopback.h"

namespace s3client::testing {

bool MotoServer::Required() {
  const char* v = std::getenv("VORERERO_TEST_REQUIRE_MOTO");
  return v != nullptr && *v != '\0';
}

std::string MotoServer::Start() { return startOn(FreeLoopbackPort()); }

std::string MotoServer::Restart() {
  Stop();
  return startOn(port_);
}

void MotoServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string MotoServer::startOn(int port) {
  port_ = port;
  pid_ = SpawnQuiet({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)});
  if (pid_ < 0) return "moto_server is not on the PATH";
  return WaitUntilAnswering(pid_, port_, "moto_server", "(is moto installed for the default python3?)");
}

MotoServer::~MotoServer() { Stop(); }

}  // namespace s3client::testing
