// MotoServer: a real S3 server (moto_server, from the machine's default
// python3) on a free loopback port, for one test suite. Start skips the
// suite when moto_server is missing, unless VORERERO_TEST_REQUIRE_MOTO is
// set, in which case the suite fails.
#pragma once

#include <sys/types.h>

#include <string>

namespace s3client::testing {

class MotoServer {
 public:
  MotoServer() = default;
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // Starts the server and waits until it answers. On failure returns the
  // reason ("" on success).
  std::string Start();
  // Stops the server (its state is lost) and starts a fresh one on the same
  // port, for tests of a backend that goes away and comes back.
  void Stop();
  std::string Restart();
  // "127.0.0.1:port".
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  static bool Required();

 private:
  std::string startOn(int port);

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace s3client::testing
