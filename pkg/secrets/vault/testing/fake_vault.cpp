#include "pkg/secrets/vault/testing/fake_vault.h"

#include <vector>

namespace vorerero::vault::testing {

namespace {

std::vector<std::string> command(const std::string& transitMount, const std::string& cert, const std::string& key) {
  std::vector<std::string> args = {"/usr/bin/python3", VORERERO_FAKE_VAULT, "--port", "0",
                                   "--transit-mount",  transitMount};
  if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
  return args;
}

}  // namespace

FakeVault::FakeVault(const std::string& transitMount, const std::string& cert, const std::string& key)
    : server_(command(transitMount, cert, key), "fake vault"),
      address_(std::string(cert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(server_.Port())),
      control_(address_ + "/_fake/"),
      caFile_(cert) {}

nlohmann::json FakeVault::control(const std::string& what, const nlohmann::json& body) {
  return vorerero::testing::ControlRequest(control_ + what, body, caFile_);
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
