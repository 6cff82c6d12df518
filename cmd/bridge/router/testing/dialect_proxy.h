// dialectProxy: dialect_proxy.py on a free loopback port in front of a
// moto_server, answering as one provider does (its modes are described in
// the script). Every request it sees is logged as "METHOD PATH?QUERY" in
// path style.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "s3client/testing/loopback.h"

namespace vorerero::bridge::router::testing {

class dialectProxy {
 public:
  dialectProxy() = default;
  ~dialectProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
  }
  dialectProxy(const dialectProxy&) = delete;
  dialectProxy& operator=(const dialectProxy&) = delete;

  // hostLabels: the labels of the provider's host name, so one more names
  // a bucket; home: the only host that lists buckets (digitalocean).
  // "" on success, else why not.
  std::string Start(const std::string& mode, const std::string& upstream, int hostLabels = 3,
                    const std::string& home = "") {
    port_ = s3client::testing::FreeLoopbackPort();
    log_ = std::filesystem::temp_directory_path() /
           ("vorerero_dialect_" + std::to_string(::getpid()) + "_" + std::to_string(port_) + ".log");
    std::ofstream(log_).flush();
    pid_ = s3client::testing::SpawnQuiet({"python3", VORERERO_DIALECT_PROXY, "--port", std::to_string(port_),
                                          "--upstream", upstream, "--mode", mode, "--log", log_.string(),
                                          "--host-labels", std::to_string(hostLabels), "--home", home});
    if (pid_ <= 0) return "cannot start python3";
    // python3 may be a version manager's shim that takes seconds to start
    // on a loaded machine; bounded wait, as for moto_server.
    for (int i = 0; i < 600; ++i) {
      if (s3client::testing::LoopbackAnswers(port_)) return "";
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "the dialect proxy exited at start";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "the dialect proxy did not answer within 30 s";
  }
  int Port() const { return port_; }
  // The requests seen since the last Clear.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Those of Log beginning with prefix ("POST /b/obj?uploadId").
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& line : Log()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Clear() const { std::ofstream(log_, std::ios::trunc).flush(); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_;
};

}  // namespace vorerero::bridge::router::testing
