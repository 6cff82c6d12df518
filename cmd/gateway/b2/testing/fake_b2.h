// FakeB2Server: our own B2 native API server (fake_b2.py) on a free
// loopback port, for one test suite: start it, switch its faults, read the
// calls it recorded.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/auth/credentials.h"

namespace vorerero::cmd::b2::testing {

inline constexpr const char* kKeyID = "000fakekeyid0001";
inline constexpr const char* kKey = "K000fakeapplicationkey";

class FakeB2Server {
 public:
  FakeB2Server() = default;
  ~FakeB2Server();
  FakeB2Server(const FakeB2Server&) = delete;
  FakeB2Server& operator=(const FakeB2Server&) = delete;

  // "" on success.
  std::string Start();
  void Stop();
  int Port() const { return port_; }
  // "http://api.backblazeb2.com.localhost:<port>": loopback, with the B2
  // API host in it.
  std::string Endpoint() const;
  static auth::Credentials Credentials();

  // POSTs a switch object to the fake (see fake_b2.py).
  void Control(const nlohmann::json& switches) const;
  // Every call recorded since the last ResetCalls.
  nlohmann::json Calls() const;
  void ResetCalls() const;
  // The recorded calls of that operation.
  nlohmann::json CallsOf(const std::string& op) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vorerero::cmd::b2::testing
