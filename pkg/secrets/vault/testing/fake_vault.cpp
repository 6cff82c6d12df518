#include "pkg/secrets/vault/testing/fake_vault.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace vorerero::vault::testing {

namespace {

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

FakeVault::FakeVault(const std::string& transitMount, const std::string& cert, const std::string& key) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"/usr/bin/python3", VORERERO_FAKE_VAULT, "--port", "0",
                                   "--transit-mount",  transitMount};
  if (!cert.empty()) {
    args.insert(args.end(), {"--cert", cert, "--key", key});
    caFile_ = cert;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes takes its server along instead of leaving it
    // holding the test runner's output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  int port = 0;
  if (!out || fscanf(out, "PORT %d", &port) != 1) throw std::runtime_error("fake vault did not start");
  fclose(out);
  address_ = std::string(cert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
  control_ = address_ + "/_fake/";
}

FakeVault::~FakeVault() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

nlohmann::json FakeVault::control(const std::string& what, const nlohmann::json& body) {
  CURL* c = curl_easy_init();
  std::string reply;
  std::string sent = body.is_null() ? "" : body.dump();
  curl_easy_setopt(c, CURLOPT_URL, (control_ + what).c_str());
  if (!body.is_null()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.c_str());
  if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fake vault control failed");
  return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply);
}

void FakeVault::Config(const nlohmann::json& switches) { control("config", switches); }
nlohmann::json FakeVault::Requests() { return control("requests", nullptr); }
void FakeVault::ResetRequests() { control("reset", nlohmann::json::object()); }
void FakeVault::PutKV(const std::string& path, const nlohmann::json& data) {
  control("kv", {{"path", path}, {"data", data}});
}
void FakeVault::AddToken(const std::string& token) { control("token", {{"token", token}}); }

int FakeVault::Count(const std::string& method, const std::string& path) {
  int n = 0;
  for (const auto& r : Requests()) n += r["method"] == method && r["path"] == path ? 1 : 0;
  return n;
}

}  // namespace vorerero::vault::testing
