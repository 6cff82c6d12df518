// The test tree's stand-in Vault server (tests/vault/fake_vault.py), run
// as a child process on a loopback port it picks, with its switches set
// through its control paths.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/base/testing/child_server.h"

namespace vorerero::vault::testing {

class FakeVault {
 public:
  // transitMount: where the transit engine answers. With cert and key
  // (PEM files) it speaks HTTPS.
  explicit FakeVault(const std::string& transitMount = "transit", const std::string& cert = "",
                     const std::string& key = "");
  FakeVault(const FakeVault&) = delete;
  FakeVault& operator=(const FakeVault&) = delete;

  // "http://127.0.0.1:<port>" (or https).
  std::string Address() const { return address_; }
  // Merges switches: role_id, secret_id, token_ttl, token_max_ttl,
  // renewable, login_refused, login_empty, login_no_auth, fail_paths,
  // datakey_omit, datakey_bytes, decrypt_omit_plaintext,
  // plaintext_not_base64, list_keys, version_map, lease_duration,
  // login_token, not_found_paths, reply_bytes, raw_reply, redirect_to.
  void Config(const nlohmann::json& switches);
  // Each request so far: {"method","path","token","namespace"}.
  nlohmann::json Requests();
  void ResetRequests();
  // Stores data as the raw secret at path (written outside the system).
  void PutKV(const std::string& path, const nlohmann::json& data);
  // A token valid without a login (for VAULT_TOKEN).
  void AddToken(const std::string& token);
  // Requests of path with method, counted.
  int Count(const std::string& method, const std::string& path);

 private:
  nlohmann::json control(const std::string& what, const nlohmann::json& body);

  vorerero::testing::ChildServer server_;
  std::string address_;
  std::string control_;  // the http(s) base of the control paths
  std::string caFile_;
};

}  // namespace vorerero::vault::testing
