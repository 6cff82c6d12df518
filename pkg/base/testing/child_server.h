// A test server run as a child process on a loopback port it picks, and
// the JSON control requests such servers take.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorerero::testing {

// Starts argv (argv[0] a path) with its standard output read until the
// line "PORT <n>" it prints once it listens. The child gets SIGTERM when
// this object goes, and also when the test process dies, so a crashed test
// leaves no server holding the test runner's output open.
class ChildServer {
 public:
  // Throws std::runtime_error "<what> did not start" when no port is read
  // (the child is stopped first).
  ChildServer(std::vector<std::string> argv, const std::string& what);
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A POST of body as JSON to url, or a GET when body is null; the reply
// parsed (null when empty). caFile, when set, is the CA of an https url.
// Throws std::runtime_error when no reply comes.
nlohmann::json ControlRequest(const std::string& url, const nlohmann::json& body, const std::string& caFile = "");

}  // namespace vorerero::testing
