/*
 * Runs a server process for a test and talks to it over HTTP. The constructor forks, sends the
 * child's standard output into a pipe and blocks until a port arrives or the output ends; the
 * destructor then stops the child.
 */
#include "pkg/base/testing/child_server.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vorerero::testing {

namespace {

// A return value other than the size received would make libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Waiting after the signal reaps the child, so this blocks until it has exited.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

ChildServer::ChildServer(std::vector<std::string> argv, const std::string& what) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end, a child that exits without a port line would never give end
  // of file.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    throw std::runtime_error("fork");
  }
  FILE* out = fdopen(fds[0], "r");
  const bool started = out != nullptr && fscanf(out, "PORT %d", &port_) == 1;
  if (out != nullptr) {
    fclose(out);
  } else {
    close(fds[0]);
  }
  if (!started) {
    // No destructor runs after a throwing constructor.
    stop(pid_);
    throw std::runtime_error(what + " did not start");
  }
}

ChildServer::~ChildServer() {
  if (pid_ > 0) stop(pid_);
}

nlohmann::json ControlRequest(const std::string& url, const nlohmann::json& body, const std::string& caFile) {
  CURL* c = curl_easy_init();
  std::string reply;
  const std::string sent = body.is_null() ? "" : body.dump();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Setting the fields makes this a POST. libcurl keeps only the pointer, so sent must live until
  // the transfer ends.
  if (!body.is_null()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.c_str());
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback, whatever the environment says
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("control request to " + url + " failed");
  return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply);
}

}  // namespace vorerero::testing
