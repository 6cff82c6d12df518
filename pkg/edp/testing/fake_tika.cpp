#include "pkg/edp/testing/fake_tika.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vorerero::edp::testing {

namespace {

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

FakeTika::FakeTika() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test takes its server along
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/usr/bin/python3", "/usr/bin/python3", VORERERO_FAKE_TIKA, "--port", "0", nullptr);
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    throw std::runtime_error("fork");
  }
  FILE* out = fdopen(fds[0], "r");
  int port = 0;
  const bool started = out && fscanf(out, "PORT %d", &port) == 1;
  if (out) {
    fclose(out);
  } else {
    close(fds[0]);
  }
  if (!started) {
    // No destructor runs after a throwing constructor: stop the child here.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("fake tika did not start");
  }
  url_ = "http://127.0.0.1:" + std::to_string(port);
}

FakeTika::~FakeTika() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

nlohmann::json FakeTika::control(const std::string& method, const std::string& what, const nlohmann::json& body) {
  CURL* c = curl_easy_init();
  std::string reply;
  const std::string sent = body.dump();
  const std::string url = url_ + "/_fake/" + what;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fake tika control failed");
  return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply);
}

void FakeTika::Config(const nlohmann::json& switches) { control("POST", "config", switches); }
nlohmann::json FakeTika::Requests() { return control("GET", "requests", nullptr); }
void FakeTika::Reset() { control("POST", "reset", nlohmann::json::object()); }

}  // namespace vorerero::edp::testing
