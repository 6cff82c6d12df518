/*
 * Runs a Swift cluster as a child process for tests. Start checks the tools, makes a temporary
 * directory, spawns the script and polls until the script's description file gives the service
 * addresses. The token methods then talk to the fake Keystone over HTTP at the address read there,
 * so they need a successful Start. Stop ends the child and removes the directory, and the
 * destructor calls it too.
 */
#include "cmd/gateway/swift/testing/swift_cluster.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "s3client/testing/loopback.h"
#include "s3client/transport.h"

namespace vorerero::cmd::swift::testing {

namespace {

namespace http = s3client::http;

constexpr size_t kLogLines = 20;

// One request to the fake Keystone's control endpoints.
Result<std::string> control(const std::string& url, const std::string& body) {
  VORERERO_TRY(http::URL u, http::ParseURL(url));
  http::Request req;
  req.Url = u;
  // The body picks the method: an empty one makes a GET, as for the token count, and any other a
  // POST, as for the expiry.
  req.Method = body.empty() ? "GET" : "POST";
  if (!body.empty()) {
    req.Body = std::make_shared<io::StringReader>(body);
    req.ContentLength = static_cast<int64_t>(body.size());
  }
  VORERERO_TRY(http::Response resp, s3client::DefaultTransport(false)->RoundTrip(req));
  return io::ReadAll(*resp.Body);
}

// The last lines of the cluster's log: the directory holding it is removed
// with the cluster, so a failed start carries its reason in the message.
std::string logTail(const std::string& path, size_t lines) {
  std::ifstream in(path);
  if (!in) return "(no log at " + path + ")";
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(std::move(line));
    if (tail.size() > lines) tail.pop_front();
  }
  std::string out;
  for (const auto& line : tail) out += "\n  " + line;
  return out;
}

}  // namespace

bool SwiftCluster::Required() {
  const char* v = std::getenv("VORERERO_TEST_REQUIRE_SWIFT");
  // A variable set to the empty string counts as unset, while "0" counts as set.
  return v != nullptr && *v != '\0';
}

std::string SwiftCluster::Start() {
  // The tools are checked before anything is created, so a missing one leaves nothing to clean up.
  for (const char* tool : {"swift-proxy-server", "swift-object-server", "swift-ring-builder", "memcached"}) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      return std::string(tool) + " is not on the PATH (scripts/setup.sh installs it)";
    }
  }
  // /tmp is ext4 here, with the user xattrs the object server needs.
  char tmpl[] = "/tmp/vorerero-swift-XXXXXX";
  // mkdtemp writes the chosen name into its argument, which must therefore be a writable array.
  if (::mkdtemp(tmpl) == nullptr) return "cannot make a data directory";
  dir_ = tmpl;
  const std::string ready = dir_ + "/ready.json";
  pid_ = s3client::testing::SpawnQuiet({"python3", VORERERO_SWIFT_CLUSTER_SCRIPT, dir_ + "/data", ready});
  if (pid_ < 0) return "python3 is not on the PATH";
  // 4800 rounds of 50 ms make the 240 s named in the message below.
  for (int i = 0; i < 4800; ++i) {
    if (std::filesystem::exists(ready)) {
      std::ifstream in(ready);
      std::stringstream text;
      text << in.rdbuf();
      auto j = nlohmann::json::parse(text.str(), nullptr, false);
      if (j.is_discarded()) return "unreadable cluster description";
      authV1_ = j.value("auth_v1", "");
      keystone_ = j.value("keystone_url", "");
      proxy_ = j.value("proxy_url", "");
      return "";
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its PID may be reused, so Stop must not signal it.
      pid_ = -1;
      return "the Swift cluster exited at start; its log ends:" + logTail(dir_ + "/data/swift.log", kLogLines);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "the Swift cluster did not answer within 240 s; its log ends:" + logTail(dir_ + "/data/swift.log", kLogLines);
}

void SwiftCluster::SetTokenExpiry(double seconds) const {
  (void)control(keystone_ + "/control/expiry", std::to_string(seconds));
}

int SwiftCluster::TokensIssued() const {
  auto body = control(keystone_ + "/control/stats", "");
  // -1 stands for an unknown count: a failed request, an unreadable reply or a reply without the
  // field.
  if (!body) return -1;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  return j.is_discarded() ? -1 : j.value("tokens", -1);
}

// Asks the child to end, waits up to 400 times 50 ms, or 20 s, then kills it and reaps it.
// Clearing pid_ and dir_ makes a second call harmless, such as the destructor's after an explicit
// Stop.
void SwiftCluster::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool done = false;
    for (int i = 0; i < 400 && !done; ++i) {
      done = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // The error_code form does not throw on a failed removal, which matters because the destructor
    // runs this.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

SwiftCluster::~SwiftCluster() { Stop(); }

}  // namespace vorerero::cmd::swift::testing
